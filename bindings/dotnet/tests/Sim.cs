using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text.RegularExpressions;

namespace Varnel.Tests
{
    // One varnel-sim process: its TCP locations and pseudo-terminals, one per reader.
    public sealed class Sim : IDisposable
    {
        public static string SourceDir
        {
            get
            {
                string dir = Environment.GetEnvironmentVariable("VARNEL_SOURCE_DIR");
                if (!string.IsNullOrEmpty(dir)) return dir;
                return Path.GetFullPath(Path.Combine(Path.GetDirectoryName(typeof(Sim).Assembly.Location), "../../.."));
            }
        }

        public static string BuildDir
        {
            get
            {
                string dir = Environment.GetEnvironmentVariable("VARNEL_BUILD_DIR");
                return string.IsNullOrEmpty(dir) ? Path.Combine(SourceDir, "build") : dir;
            }
        }

        public static string Program
        {
            get
            {
                string sim = Environment.GetEnvironmentVariable("VARNEL_SIM");
                return string.IsNullOrEmpty(sim) ? Path.Combine(BuildDir, "tools/sim/varnel-sim") : sim;
            }
        }

        private static readonly Regex ReaderLine = new Regex(@"reader (\d+): address ([0-9A-F]{2})(?:, tcp ([^\s,]+):(\d+))?(?:, pty ([^\s,]+))?");

        private readonly Process process;
        public readonly List<string> Uris = new List<string>();
        public readonly List<string> Ptys = new List<string>();

        public Sim(params string[] arguments) : this(true, false, 1, arguments) { }

        public Sim(bool tcp, bool pty, int readers, params string[] arguments)
        {
            var words = new List<string>(arguments);
            if (tcp) { words.Add("--tcp"); words.Add("127.0.0.1:0"); }
            if (pty) words.Add("--pty");
            if (readers > 1) { words.Add("--readers"); words.Add(readers.ToString()); }
            var start = new ProcessStartInfo(Program, string.Join(" ", words))
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                RedirectStandardInput = true,
            };
            process = Process.Start(start);
            lock (Running) Running.Add(this);
            process.ErrorDataReceived += (s, e) => { };
            process.BeginErrorReadLine();
            int wanted = readers * ((tcp ? 1 : 0) + (pty ? 1 : 0));
            while (Uris.Count + Ptys.Count < wanted)
            {
                string line = process.StandardOutput.ReadLine();
                if (line == null) throw new InvalidOperationException("varnel-sim ended: " + Program + " " + string.Join(" ", words));
                Match match = ReaderLine.Match(line);
                if (!match.Success) continue;
                if (match.Groups[3].Success) Uris.Add("tcp://" + match.Groups[3].Value + ":" + match.Groups[4].Value);
                if (match.Groups[5].Success) Ptys.Add("serial://" + match.Groups[5].Value + "?baud=57600");
            }
            // Keep reading so that a verbose simulator never blocks on a full pipe.
            var drain = new System.Threading.Thread(() => { try { while (process.StandardOutput.ReadLine() != null) { } } catch (Exception) { } });
            drain.IsBackground = true;
            drain.Start();
        }

        public string Uri
        {
            get { return Uris.Count > 0 ? Uris[0] : Ptys[0]; }
        }

        // Ends the process at once: its links are reset, as by a crashed reader.
        public void Kill()
        {
            if (!process.HasExited)
            {
                process.Kill();
                process.WaitForExit();
            }
        }

        // Simulators a failed test left running end with the test domain.
        private static readonly List<Sim> Running = Start();

        private static List<Sim> Start()
        {
            EventHandler end = (sender, e) =>
            {
                Sim[] left;
                lock (Running) left = Running.ToArray();
                foreach (Sim sim in left) { try { sim.Kill(); } catch (Exception) { } }
            };
            AppDomain.CurrentDomain.DomainUnload += end;
            AppDomain.CurrentDomain.ProcessExit += end;
            return new List<Sim>();
        }

        private bool disposed;

        public void Dispose()
        {
            if (disposed) return;
            disposed = true;
            lock (Running) Running.Remove(this);
            Kill();
            process.Dispose();
            foreach (string file in files) File.Delete(file);
        }

        private readonly List<string> files = new List<string>();

        // A simulator of a tag file of known tags, for the tag memory tests; the file goes with it.
        public static Sim WithTags(string json, params string[] arguments)
        {
            string path = Path.Combine(Path.GetTempPath(), "varnel-dotnet-tags-" + Guid.NewGuid().ToString("N") + ".json");
            File.WriteAllText(path, json);
            var words = new List<string> { "--tag-file", path };
            words.AddRange(arguments);
            try
            {
                var sim = new Sim(words.ToArray());
                sim.files.Add(path);
                return sim;
            }
            catch
            {
                File.Delete(path);
                throw;
            }
        }
    }
}

namespace Varnel.Tests
{
    public static class Hex
    {
        public static byte[] Bytes(string hex)
        {
            var bytes = new byte[hex.Length / 2];
            for (int i = 0; i < bytes.Length; i++) bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
            return bytes;
        }
    }
}
