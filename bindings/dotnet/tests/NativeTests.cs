using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Varnel.Tests
{
    // The first layer: every export of the header, as the generator makes it, bound to the library.
    [TestFixture]
    public class NativeTests
    {
        private static string Generator
        {
            get { return Path.Combine(Sim.SourceDir, "bindings/dotnet/tools/generate_native.py"); }
        }

        private static string Run(string arguments, out int status)
        {
            var start = new ProcessStartInfo("python3", Generator + " " + arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            using (Process process = Process.Start(start))
            {
                string output = process.StandardOutput.ReadToEnd() + process.StandardError.ReadToEnd();
                process.WaitForExit();
                status = process.ExitCode;
                return output;
            }
        }

        [Test]
        public void TheNativeLayerIsWhatTheHeaderGenerates()
        {
            int status;
            string output = Run("--check", out status);
            Assert.AreEqual(0, status, "Native.g.cs and include/varnel.h drifted: " + output);
        }

        [Test]
        public void AChangedHeaderNoLongerMatches()
        {
            string header = File.ReadAllText(Path.Combine(Sim.SourceDir, "include/varnel.h"));
            var changes = new[]
            {
                new[] { "VARNEL_API int CheckSense(unsigned char *sensorData);", "" },
                new[] { "int *errorCode, int handle);", "short *errorCode, int handle);" },
                new[] { "    int linkDead;", "    unsigned int linkDead;" },
                new[] { "VARNEL_CAPTURE_MAX 16", "VARNEL_CAPTURE_MAX 17" },
            };
            foreach (string[] change in changes)
            {
                StringAssert.Contains(change[0], header);
                string path = Path.Combine(Path.GetTempPath(), "varnel-" + Guid.NewGuid().ToString("N") + ".h");
                File.WriteAllText(path, ReplaceFirst(header, change[0], change[1]));
                try
                {
                    int status;
                    Run("--check --header " + path, out status);
                    Assert.AreEqual(1, status, "the check missed: " + change[0]);
                }
                finally
                {
                    File.Delete(path);
                }
            }
        }

        private static string ReplaceFirst(string text, string old, string replacement)
        {
            int at = text.IndexOf(old, StringComparison.Ordinal);
            return text.Substring(0, at) + replacement + text.Substring(at + old.Length);
        }

        [Test]
        public void EveryExportIsBoundCdeclWithExactSpellingAndFoundInTheLibrary()
        {
            var names = new HashSet<string>();
            foreach (string list in new[] { "cmake/exports.txt", "cmake/extensions.txt" })
                foreach (string word in File.ReadAllText(Path.Combine(Sim.SourceDir, list)).Split((char[])null, StringSplitOptions.RemoveEmptyEntries))
                    names.Add(word);
            // The reader's 239 exports, and our extensions beside them.
            Assert.AreEqual(239, File.ReadAllText(Path.Combine(Sim.SourceDir, "cmake/exports.txt")).Split((char[])null, StringSplitOptions.RemoveEmptyEntries).Length);
            CollectionAssert.AreEquivalent(names, Native.ExportNames);
            var methods = typeof(Native).GetMethods(BindingFlags.Public | BindingFlags.Static)
                .Where(m => m.GetCustomAttributes(typeof(DllImportAttribute), false).Length > 0).ToList();
            Assert.AreEqual(names.Count, methods.Count);
            foreach (MethodInfo method in methods)
            {
                var import = (DllImportAttribute)method.GetCustomAttributes(typeof(DllImportAttribute), false)[0];
                Assert.AreEqual(CallingConvention.Cdecl, import.CallingConvention, method.Name);
                Assert.IsTrue(import.ExactSpelling, method.Name);
                Assert.AreEqual(method.Name, import.EntryPoint);
                Assert.AreEqual("Varnel", import.Value);
                Assert.IsTrue(names.Contains(method.Name), method.Name);
                Marshal.Prelink(method);  // throws EntryPointNotFoundException for a missing symbol
            }
        }

        [Test]
        public void AMissingLibraryIsNamedWithTheWayOut()
        {
            // The example in a process that cannot find libvarnel.so.1.
            string example = Path.Combine(Path.GetDirectoryName(typeof(NativeTests).Assembly.Location), "VarnelInventory.exe");
            if (!File.Exists(example)) Assert.Ignore("no example beside the tests");
            var start = new ProcessStartInfo("mono", example + " tcp://127.0.0.1:1")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            start.EnvironmentVariables["LD_LIBRARY_PATH"] = Path.GetTempPath();
            using (Process process = Process.Start(start))
            {
                string output = process.StandardOutput.ReadToEnd() + process.StandardError.ReadToEnd();
                process.WaitForExit();
                if (output.Contains("cannot open")) Assert.Ignore("this system has a libvarnel.so.1 of its own");
                Assert.AreNotEqual(0, process.ExitCode);
                StringAssert.Contains("cannot load libvarnel.so.1 for linux-", output);
                StringAssert.Contains("VARNEL_LIBRARY", output);
            }
        }

        [Test]
        public void TheCallbacksAreCdecl()
        {
            foreach (Type type in new[] { typeof(TagCallback), typeof(TagCallbackEx), typeof(VarnelTraceHandler) })
            {
                var attribute = (UnmanagedFunctionPointerAttribute)type.GetCustomAttributes(typeof(UnmanagedFunctionPointerAttribute), false)[0];
                Assert.AreEqual(CallingConvention.Cdecl, attribute.CallingConvention, type.Name);
            }
        }

        [Test]
        public unsafe void StructsHaveTheSizesOfTheCompiledLibrary()
        {
            // Sizes the library itself checks: a size field smaller than its struct is refused
            // or filled in part, and the size it fills is written back.
            Assert.AreEqual(8 + 7 * 8 + 4 + 96 + 4 + 8 * 8, sizeof(VarnelLinkStatistics));
            var failure = new VarnelOpenFailure();
            failure.size = (uint)sizeof(VarnelOpenFailure);
            Assert.AreEqual(0, Native.VarnelLastOpenFailure(&failure));
            Assert.AreEqual(12 + 160, sizeof(VarnelOpenFailure));
            var identity = new VarnelEpcIdentity();
            identity.size = (uint)sizeof(VarnelEpcIdentity);
            byte[] epc = Hex.Bytes("3074257BF7194E4000001A85");
            fixed (byte* e = epc) Assert.AreEqual(0, Native.VarnelDecodeEpc(e, epc.Length, &identity));
            Assert.AreEqual((uint)sizeof(VarnelEpcIdentity), identity.size, "the library fills the whole struct");
            Assert.AreEqual(8, sizeof(VarnelCaptureHeader));
            Assert.AreEqual(40, sizeof(VarnelCaptureStatistics));
            Assert.AreEqual(IntPtr.Size == 8 ? 40 : 32, sizeof(TagReport));
        }

        [Test]
        public void EveryStructHasTheLayoutOfTheCCompiler()
        {
            // VARNEL_LAYOUT: what the program of generate_native.py --layout-c printed, built
            // by the C compiler against the same header (the stage makes it).
            string file = Environment.GetEnvironmentVariable("VARNEL_LAYOUT");
            if (string.IsNullOrEmpty(file) || !File.Exists(file)) Assert.Ignore("VARNEL_LAYOUT names no layout file");
            int checkedFields = 0;
            foreach (string line in File.ReadAllLines(file))
            {
                string[] parts = line.Split(' ');
                string[] names = parts[0].Split('.');
                Type type = typeof(Native).Assembly.GetType("Varnel." + names[0], true);
                long expected = long.Parse(parts[1]);
                if (names.Length == 1)
                {
                    Assert.AreEqual(expected, Marshal.SizeOf(type), "sizeof " + names[0]);
                }
                else
                {
                    Assert.AreEqual(expected, Marshal.OffsetOf(type, names[1]).ToInt64(), "offsetof " + parts[0]);
                    checkedFields++;
                }
            }
            Assert.That(checkedFields, Is.GreaterThan(80));
        }

        [Test]
        public unsafe void LocalFunctionsAnswerThroughTheRawLayer()
        {
            Assert.AreEqual(1, Native.VarnelAntennaNumber(0x01));
            Assert.AreEqual(8, Native.VarnelAntennaNumber(0x80));
            Assert.AreEqual(0, Native.VarnelAntennaNumber(0x03));
            Assert.AreEqual(0x80, Native.VarnelAntennaSelector(1));
            Assert.AreEqual(-1, Native.VarnelAntennaSelector(9));
            byte address = 0xFF;
            Assert.AreEqual((int)VarnelResult.VARNEL_INVALID_HANDLE, Native.CloseNetPort(0));
            Assert.AreEqual((int)VarnelResult.VARNEL_INVALID_HANDLE, Native.StopRead(&address, 300));
            Assert.IsTrue(Native.VarnelVersion() != null);
            StringAssert.StartsWith("1.", Library.Version);
        }
    }
}
