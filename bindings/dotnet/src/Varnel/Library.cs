using System;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Varnel
{
    public static unsafe partial class Native
    {
        /// <summary>
        /// The library name every DllImport of <see cref="Native"/> uses. Windows loads
        /// <c>Varnel.dll</c> under it; on Linux it is resolved to <c>libvarnel.so.1</c>: by the
        /// dllmap of <c>Varnel.dll.config</c> under mono, and by the resolver that
        /// <see cref="Library.Initialize"/> installs under .NET Core 3 and later.
        /// </summary>
        public const string LibraryName = "Varnel";

        static Native()
        {
            Library.Initialize();
        }
    }

    /// <summary>
    /// Loading the native library: its file name per platform, the override
    /// <c>VARNEL_LIBRARY</c> (a full path) and the runtime's version text.
    /// </summary>
    public static class Library
    {
        /// <summary>The file name of the native library on this platform.</summary>
        public static string FileName
        {
            get
            {
                if (RuntimeInformation.IsOSPlatform(OSPlatform.Windows)) return "Varnel.dll";
                if (RuntimeInformation.IsOSPlatform(OSPlatform.OSX)) return "libvarnel.dylib";
                return "libvarnel.so.1";
            }
        }

        private static readonly object gate = new object();
        private static bool initialized;

        /// <summary>
        /// Installs the native library resolver where the runtime has one
        /// (System.Runtime.InteropServices.NativeLibrary, .NET Core 3 and later), so that
        /// <see cref="Native.LibraryName"/> finds <see cref="FileName"/>: beside the assembly,
        /// in runtimes/RID/native, or on the system's search path. Called by the first use of
        /// <see cref="Native"/>; calling it again does nothing.
        /// </summary>
        public static void Initialize()
        {
            lock (gate)
            {
                if (initialized) return;
                initialized = true;
                InstallResolver();
            }
        }

        /// <summary>
        /// Loads the native library now: a <see cref="DllNotFoundException"/> that names the file,
        /// this process's runtime identifier and the way out when it cannot be loaded (missing,
        /// or built for another architecture: the package carries win-x64, linux-x64 and
        /// linux-arm64 only, so a 32-bit process cannot load it).
        /// </summary>
        public static void Load()
        {
            if (loaded) return;
            try
            {
                unsafe { Native.VarnelVersion(); }
                loaded = true;
            }
            catch (Exception error) when (error is DllNotFoundException || error is BadImageFormatException ||
                                          error is EntryPointNotFoundException)
            {
                throw new DllNotFoundException(string.Format(
                    "cannot load {0} for {1} ({2}): the Varnel package carries win-x64, linux-x64 and linux-arm64; " +
                    "run a 64-bit process, put {0} beside the application or set VARNEL_LIBRARY to its full path",
                    FileName, RuntimeIdentifier, error.Message), error);
            }
        }

        private static volatile bool loaded;

        /// <summary>The version text of the loaded library, for example "1.0.0".</summary>
        public static string Version
        {
            get { unsafe { return Text.FromUtf8(Native.VarnelVersion()); } }
        }

        private static void InstallResolver()
        {
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver", false);
            if (nativeLibrary == null || resolverType == null) return;  // mono, .NET Framework
            MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                new[] { typeof(Assembly), resolverType });
            MethodInfo resolve = typeof(Library).GetMethod("Resolve", BindingFlags.NonPublic | BindingFlags.Static);
            if (set == null || resolve == null) return;
            try
            {
                set.Invoke(null, new object[] { typeof(Library).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            }
            catch (TargetInvocationException)
            {
                // A resolver was installed already (by the application): it decides.
            }
        }

        // The DllImportResolver: IntPtr.Zero lets the runtime go on with its own search.
        private static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != Native.LibraryName) return IntPtr.Zero;
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);
            MethodInfo tryLoad = nativeLibrary.GetMethod("TryLoad", new[] { typeof(string), typeof(IntPtr).MakeByRefType() });
            foreach (string candidate in Candidates(assembly))
            {
                object[] arguments = { candidate, IntPtr.Zero };
                if ((bool)tryLoad.Invoke(null, arguments)) return (IntPtr)arguments[1];
            }
            return IntPtr.Zero;
        }

        private static string[] Candidates(Assembly assembly)
        {
            string overridden = Environment.GetEnvironmentVariable("VARNEL_LIBRARY");
            if (!string.IsNullOrEmpty(overridden)) return new[] { overridden };
            string here = Path.GetDirectoryName(assembly.Location) ?? "";
            string rid = RuntimeIdentifier;
            return new[]
            {
                Path.Combine(here, FileName),
                Path.Combine(Path.Combine(Path.Combine(Path.Combine(here, "runtimes"), rid), "native"), FileName),
                FileName,
            };
        }

        /// <summary>The runtime identifier of the native libraries the package carries for this
        /// process: win-x64, linux-x64 or linux-arm64.</summary>
        public static string RuntimeIdentifier
        {
            get
            {
                string os = RuntimeInformation.IsOSPlatform(OSPlatform.Windows) ? "win"
                    : RuntimeInformation.IsOSPlatform(OSPlatform.OSX) ? "osx" : "linux";
                string cpu = RuntimeInformation.ProcessArchitecture == Architecture.Arm64 ? "arm64"
                    : RuntimeInformation.ProcessArchitecture == Architecture.X86 ? "x86" : "x64";
                return os + "-" + cpu;
            }
        }
    }

    internal static unsafe class Text
    {
        // A NUL-terminated UTF-8 text of the library; "" for NULL.
        public static string FromUtf8(byte* text)
        {
            if (text == null) return "";
            int length = 0;
            while (text[length] != 0) length++;
            return length == 0 ? "" : System.Text.Encoding.UTF8.GetString(text, length);
        }

        // A fixed buffer's text, up to its NUL or its size.
        public static string FromUtf8(byte* text, int size)
        {
            int length = 0;
            while (length < size && text[length] != 0) length++;
            return length == 0 ? "" : System.Text.Encoding.UTF8.GetString(text, length);
        }

        public static byte[] ToUtf8(string text)
        {
            byte[] bytes = new byte[System.Text.Encoding.UTF8.GetByteCount(text) + 1];
            System.Text.Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        }

        private const string Digits = "0123456789ABCDEF";

        public static string Hex(byte[] bytes)
        {
            if (bytes == null || bytes.Length == 0) return "";
            char[] chars = new char[bytes.Length * 2];
            for (int i = 0; i < bytes.Length; i++)
            {
                chars[2 * i] = Digits[bytes[i] >> 4];
                chars[2 * i + 1] = Digits[bytes[i] & 15];
            }
            return new string(chars);
        }

        public static byte[] FromHex(string text, string what)
        {
            if (text == null) throw new ArgumentNullException(what);
            var digits = new System.Text.StringBuilder(text.Length);
            foreach (char c in text)
            {
                if (c == ' ' || c == ':' || c == '-') continue;
                digits.Append(c);
            }
            if (digits.Length % 2 != 0) throw new ArgumentException(what + " must be whole bytes of hex digits, not \"" + text + "\"", what);
            byte[] bytes = new byte[digits.Length / 2];
            for (int i = 0; i < bytes.Length; i++)
            {
                int high = Nibble(digits[2 * i]), low = Nibble(digits[2 * i + 1]);
                if (high < 0 || low < 0) throw new ArgumentException(what + " must be hex digits, not \"" + text + "\"", what);
                bytes[i] = (byte)(high << 4 | low);
            }
            return bytes;
        }

        public static int Nibble(int c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        }
    }
}
