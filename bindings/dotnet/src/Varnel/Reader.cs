using System;
using System.Collections.Generic;
using System.Runtime.ExceptionServices;
using System.Threading;
using System.Threading.Tasks;

namespace Varnel
{
    /// <summary>Gen2 memory banks.</summary>
    public enum Bank
    {
        /// <summary>Kill and access passwords.</summary>
        Reserved = 0,
        /// <summary>CRC, PC and EPC.</summary>
        Epc = 1,
        /// <summary>The tag identifier.</summary>
        Tid = 2,
        /// <summary>User memory.</summary>
        User = 3,
    }

    /// <summary>What a Gen2 lock acts on (lockSelect of Lock_G2).</summary>
    public enum LockTarget
    {
        /// <summary>The kill password.</summary>
        KillPassword = 0,
        /// <summary>The access password.</summary>
        AccessPassword = 1,
        /// <summary>The EPC bank.</summary>
        Epc = 2,
        /// <summary>The TID bank.</summary>
        Tid = 3,
        /// <summary>The user bank.</summary>
        User = 4,
    }

    /// <summary>How a Gen2 lock leaves its target (lockAction of Lock_G2).</summary>
    public enum LockAction
    {
        /// <summary>Writable without the access password.</summary>
        Open = 0,
        /// <summary>Writable, for good.</summary>
        PermanentlyOpen = 1,
        /// <summary>Writable with the access password only.</summary>
        Secured = 2,
        /// <summary>Never writable again.</summary>
        PermanentlyLocked = 3,
    }

    /// <summary>
    /// The arguments of one Gen2 inventory round (Inventory_G2), checked against the library's
    /// ranges (<see cref="Settings"/>) when the round starts.
    /// </summary>
    public sealed class InventoryOptions
    {
        /// <summary>Gen2 Q, about 2^Q slots a round (default 4).</summary>
        public int Q { get; set; } = 4;
        /// <summary>Gen2 session S0 to S3 (default 0).</summary>
        public int Session { get; set; }
        /// <summary>Inventoried flag target: 0 A, 1 B (default 0).</summary>
        public int Target { get; set; }
        /// <summary>The antenna numbers (1 to N) taken one per round in turn; null or empty:
        /// the reader's own antenna setting.</summary>
        public int[] Antennas { get; set; }
        /// <summary>Scan time in 100 ms units with an antenna (default 10).</summary>
        public int ScanTime { get; set; } = 10;
        /// <summary>Words of the TID bank read with each EPC (0: none); see
        /// <see cref="TidAddress"/>.</summary>
        public int TidWords { get; set; }
        /// <summary>The first TID word read when <see cref="TidWords"/> is not 0.</summary>
        public int TidAddress { get; set; }
    }

    /// <summary>
    /// One open connection to a reader, made by <see cref="Open(string, byte)"/>. Dispose closes it;
    /// a closed reader throws <see cref="ObjectDisposedException"/>. Its methods may be called
    /// from several threads: calls on one connection take turns, as the library requires, and
    /// connections are independent. A failed call throws a <see cref="VarnelException"/>
    /// (<see cref="TagException"/> when the tag answered with an error).
    /// </summary>
    public sealed unsafe partial class Reader : IDisposable
    {
        /// <summary>The bus address that reaches whichever reader answers.</summary>
        public const byte BroadcastAddress = 0xFF;
        private const int InventoryBufferSize = 65536;  // every record one round can return
        private const int DataBufferSize = 256;         // more than any single answer carries

        // OpenNetPort answers busy while another OpenNetPort runs, so TCP opens take turns;
        // it replaces an open connection to the same host text and port, so the Reader that
        // owned that one is disposed first.
        private static readonly object TcpOpenGate = new object();
        private static readonly Dictionary<string, WeakReference> TcpOwners = new Dictionary<string, WeakReference>();

        private readonly ReaderHandle handle;
        private readonly object gate = new object();   // one call at a time on the connection
        private readonly object state = new object();  // closing and the round in native code
        private bool closing;
        private bool roundInNative;
        private byte address;
        private readonly Delivery delivery;
        private readonly byte[] inventoryBuffer = new byte[InventoryBufferSize];
        private readonly int handleValue;

        /// <summary>Where the reader is.</summary>
        public ReaderUri Location { get; }

        /// <summary>
        /// Raised for every tag of every inventory round of this reader (<see cref="Inventory"/>,
        /// <see cref="InventoryAsync"/>, <see cref="RunInventoryAsync"/>), on the thread running
        /// the round, while the round runs: keep handlers short. An exception a handler throws
        /// never reaches the library: it is caught and counted
        /// (<see cref="CallbackExceptions"/>), the round's later tags are not raised, and it is
        /// thrown again by the inventory call once the round has returned.
        /// </summary>
        public event EventHandler<TagEventArgs> TagReported;

        private Reader(ReaderUri location, int value, byte address)
        {
            Location = location;
            this.address = address;
            handleValue = value;
            handle = new ReaderHandle(value, location.Kind);
            delivery = new Delivery(this);
            // One delegate per connection, kept alive by the handle until the close.
            handle.Callback = delivery.Report;
            // Mode 0: reports reach the callback and the output buffers alike.
            Native.InitRFIDCallBack(handle.Callback, 0, value);
        }

        /// <summary>
        /// Opens the reader at <paramref name="uri"/> (<c>tcp://HOST[:PORT]</c>,
        /// <c>serial:///dev/ttyUSB0?baud=57600</c>, <c>COM3</c>, <c>usb:</c>) and handshakes
        /// with the reader at <paramref name="address"/> (0xFF: whichever answers). Throws an
        /// <see cref="OpenException"/> with the cause when nothing answered, a
        /// <see cref="VarnelException"/> for another failure and an
        /// <see cref="ArgumentException"/> for a location that names no reader. Opening a TCP
        /// location that a Reader has open already closes that Reader (the library replaces the
        /// connection).
        /// </summary>
        public static Reader Open(string uri, byte address = BroadcastAddress)
        {
            return Open(ReaderUri.Parse(uri), address);
        }

        /// <summary>As <see cref="Open(string, byte)"/> with a parsed location.</summary>
        public static Reader Open(ReaderUri location, byte address = BroadcastAddress)
        {
            if (location == null) throw new ArgumentNullException("location");
            Library.Load();
            Reader reader;
            try
            {
                reader = OpenLink(location, address);
            }
            catch
            {
                Pending.Clear();  // a trace handler's exception of a failed open: the open's own is thrown
                throw;
            }
            try
            {
                Pending.ThrowIfAny();  // a trace handler threw during the open
            }
            catch
            {
                reader.Dispose();
                throw;
            }
            return reader;
        }

        private static Reader OpenLink(ReaderUri location, byte address)
        {
            byte answered = address;
            int value = -1;
            int result;
            switch (location.Kind)
            {
                case LinkKind.Tcp:
                    lock (TcpOpenGate)
                    {
                        string key = location.Host + "\n" + location.Port;
                        WeakReference previous;
                        lock (TcpOwners)
                            TcpOwners.TryGetValue(key, out previous);
                        var owner = previous == null ? null : previous.Target as Reader;
                        if (owner != null) owner.Dispose();
                        byte[] host = Text.ToUtf8(location.Host);
                        fixed (byte* h = host)
                            result = Native.OpenNetPort(location.Port, h, &answered, &value);
                        Reader reader = Opened(result, location, value, answered);
                        lock (TcpOwners)
                            TcpOwners[key] = new WeakReference(reader);
                        return reader;
                    }
                case LinkKind.Serial:
                    if (location.ComPort != 0)
                    {
                        result = Native.OpenComPort(location.ComPort, &answered, location.BaudCode, &value);
                    }
                    else
                    {
                        byte[] device = Text.ToUtf8(location.Device);
                        fixed (byte* d = device)
                            result = Native.OpenComPortByPath(d, &answered, location.BaudCode, &value);
                    }
                    return Opened(result, location, value, answered);
                default:
                    result = Native.OpenUSBPort(&answered, &value);
                    return Opened(result, location, value, answered);
            }
        }

        private static Reader Opened(int result, ReaderUri location, int value, byte answered)
        {
            if (result == 0 && value > 0) return new Reader(location, value, answered);
            // On this thread, right after the open: the library's account of why it failed.
            var failure = new VarnelOpenFailure();
            failure.size = (uint)sizeof(VarnelOpenFailure);
            if (Native.VarnelLastOpenFailure(&failure) == 0 && failure.cause != 0)
                throw new OpenException(result, (VarnelOpenCause)failure.cause, failure.osError,
                                        Text.FromUtf8(failure.text, 160), location.Text);
            throw new VarnelException(result, "opening " + location.Text);
        }

        /// <summary>The connection handle (1 to 255) the exports take.</summary>
        public int Handle
        {
            get { return handleValue; }
        }

        /// <summary>The underlying handle; releasing it closes the connection.</summary>
        public ReaderHandle SafeHandle
        {
            get { return handle; }
        }

        /// <summary>The reader's bus address, as it last answered.</summary>
        public byte Address
        {
            get { return address; }
        }

        /// <summary>True once the reader is disposed (or replaced by another open of its TCP
        /// location).</summary>
        public bool IsDisposed
        {
            get { lock (state) return closing; }
        }

        /// <summary>Exceptions thrown by <see cref="TagReported"/> handlers and caught before they
        /// could reach the library, since the open.</summary>
        public long CallbackExceptions
        {
            get { return Interlocked.Read(ref delivery.Exceptions); }
        }

        /// <summary>
        /// Closes the connection. A running inventory round is ended early (the close export
        /// stops it); a call in flight on another thread is waited for, and the connection is
        /// closed when Dispose returns (called from inside a <see cref="TagReported"/> or trace
        /// handler of this reader, once the call that runs the handler has returned). Later calls
        /// throw <see cref="ObjectDisposedException"/>. Calling it again does nothing.
        /// </summary>
        public void Dispose()
        {
            lock (state)
            {
                if (closing) return;
                closing = true;
                if (roundInNative)
                {
                    // While a round runs, the close export only sets the round's stop mark and
                    // answers busy; should the round have ended just now, it closes the
                    // connection, and the handle's release must not close it again.
                    if (handle.CloseExport() != (int)VarnelResult.VARNEL_CONNECTION_BUSY)
                        Interlocked.Exchange(ref handle.ClosedNatively, 1);
                }
            }
            handle.Dispose();  // closes once the calls in flight have returned
            lock (gate)
            {
                // The call that held the connection's turn has returned, and with it the
                // handle's last reference: the close export has run (from inside a handler of
                // this reader the lock is this thread's own, and the close follows its call).
            }
            lock (TcpOwners)
            {
                string key = Location.Host + "\n" + Location.Port;
                WeakReference owner;
                if (Location.Kind == LinkKind.Tcp && TcpOwners.TryGetValue(key, out owner) && owner.Target == this)
                    TcpOwners.Remove(key);
            }
            Subscriptions.EndAll(this);
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return IsDisposed ? Location.Text + " (closed)" : Location.Text + " (handle " + handleValue + ")";
        }

        // --- calling the library ------------------------------------------------------------

        internal delegate int Exchange(byte* address, int handle);

        // Runs one export on this connection: under the connection's turn, with the handle held
        // (so it is not closed under the call), and throws what a callback of this thread
        // caught during the call.
        internal int Call(Exchange exchange)
        {
            lock (gate)
            {
                bool added = false;
                try
                {
                    if (IsDisposed) throw new ObjectDisposedException(ToString());
                    handle.DangerousAddRef(ref added);
                    fixed (byte* a = &address)
                        return exchange(a, handleValue);
                }
                finally
                {
                    if (added) handle.DangerousRelease();
                    Pending.ThrowIfAny();
                }
            }
        }

        // An export of the usual form whose result must be success (0).
        internal void Command(string operation, Exchange exchange)
        {
            int result = Call(exchange);
            if (result != 0) throw Errors.For(result, operation);
        }

        /// <summary>
        /// Calls an export of <see cref="Native"/> on this connection: <paramref name="exchange"/>
        /// gets the reader address and the connection handle, runs under the connection's turn
        /// with the handle held open, and returns the export's result, which is returned
        /// unchecked.
        /// </summary>
        public int Invoke(Func<IntPtr, int, int> exchange)
        {
            if (exchange == null) throw new ArgumentNullException("exchange");
            return Call((a, h) => exchange(new IntPtr(a), h));
        }

        // --- identity ----------------------------------------------------------------------

        /// <summary>The reader's information (GetReaderInformation, GetModuleVersion), read
        /// from the reader.</summary>
        public ReaderInfo Information()
        {
            byte[] bytes = new byte[12];
            Command("GetReaderInformation", (a, h) =>
            {
                fixed (byte* b = bytes)
                    return Native.GetReaderInformation(a, b, b + 2, b + 3, b + 4, b + 5, b + 6, b + 7, b + 8, b + 9, b + 10, b + 11, h);
            });
            byte[] version = new byte[2];
            int result = Call((a, h) =>
            {
                fixed (byte* v = version)
                    return Native.GetModuleVersion(a, v, h);
            });
            if (result == (int)VarnelResult.VARNEL_COMM_ERROR || result == (int)VarnelResult.VARNEL_CRC_ERROR)
                throw Errors.For(result, "GetModuleVersion");
            return new ReaderInfo(Location.Text, address, bytes, result == 0 ? version : null);
        }

        // --- inventories -------------------------------------------------------------------

        /// <summary>
        /// One Gen2 inventory round (Inventory_G2) on the calling thread: the tags it reported,
        /// in order. <see cref="TagReported"/> is raised for each as it arrives.
        /// </summary>
        public IReadOnlyList<Tag> Inventory(InventoryOptions options = null)
        {
            var tags = new List<Tag>();
            Round(Plan.Of(options), 1, tags);
            return tags;
        }

        /// <summary>One inventory round on a worker thread.</summary>
        public Task<IReadOnlyList<Tag>> InventoryAsync(InventoryOptions options = null, CancellationToken cancellation = default(CancellationToken))
        {
            Plan plan = Plan.Of(options);
            return Task.Factory.StartNew<IReadOnlyList<Tag>>(() =>
            {
                cancellation.ThrowIfCancellationRequested();
                var tags = new List<Tag>();
                Round(plan, 1, tags);
                return tags;
            }, cancellation, TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        /// <summary>
        /// Inventory rounds on a worker thread, one after the other, until
        /// <paramref name="cancellation"/> is cancelled, <paramref name="rounds"/> rounds (0: no
        /// limit) have run or the reader is disposed; every tag is raised through
        /// <see cref="TagReported"/>. The task's result is the number of tags reported; it ends
        /// after the round that runs when cancellation comes, faults with the exception of a
        /// failed round or of a handler, and ends without one when the reader is disposed.
        /// </summary>
        public Task<long> RunInventoryAsync(InventoryOptions options = null, int rounds = 0, CancellationToken cancellation = default(CancellationToken))
        {
            if (rounds < 0) throw new ArgumentOutOfRangeException("rounds", "rounds is 0 (no limit) or more");
            Plan plan = Plan.Of(options);
            return Task.Factory.StartNew(() =>
            {
                long count = 0;
                for (int number = 1; rounds == 0 || number <= rounds; number++)
                {
                    if (cancellation.IsCancellationRequested || IsDisposed) break;
                    try
                    {
                        count += Round(plan, number, null);
                    }
                    catch (ObjectDisposedException)
                    {
                        break;
                    }
                }
                return count;
            }, cancellation, TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        // One Inventory_G2 round; reports go to sink (when not null) and TagReported.
        private int Round(Plan plan, int number, List<Tag> sink)
        {
            int antenna = plan.Antennas.Length == 0 ? 0 : plan.Antennas[(number - 1) % plan.Antennas.Length];
            byte selector = antenna == 0 ? (byte)0 : (byte)Native.VarnelAntennaSelector(antenna);
            int result, delivered;
            lock (gate)
            {
                bool added = false;
                try
                {
                    if (IsDisposed) throw new ObjectDisposedException(ToString());
                    handle.DangerousAddRef(ref added);
                    delivery.Begin(sink, plan.TidWords, number);
                    byte antennaOut;
                    int total, count;
                    byte* maskAddress = stackalloc byte[2];
                    maskAddress[0] = maskAddress[1] = 0;
                    byte maskData = 0;
                    lock (state)
                    {
                        if (closing) throw new ObjectDisposedException(ToString());
                        roundInNative = true;
                    }
                    try
                    {
                        fixed (byte* a = &address)
                        fixed (byte* buffer = inventoryBuffer)
                        {
                            result = Native.Inventory_G2(a, (byte)plan.Q, (byte)plan.Session, 0, maskAddress, 0, &maskData, 0,
                                (byte)plan.TidAddress, (byte)plan.TidWords, plan.TidWords > 0 ? (byte)1 : (byte)0,
                                (byte)plan.Target, selector, (byte)plan.ScanTime, antenna != 0 ? (byte)1 : (byte)0,
                                buffer, &antennaOut, &total, &count, handleValue);
                        }
                    }
                    finally
                    {
                        lock (state) roundInNative = false;
                    }
                }
                finally
                {
                    delivered = delivery.End();
                    if (added) handle.DangerousRelease();
                    Pending.ThrowIfAny();
                }
            }
            if (result == (int)VarnelReaderStatus.VARNEL_STATUS_INVENTORY_DONE ||
                result == (int)VarnelReaderStatus.VARNEL_STATUS_SCAN_TIME_OVER ||
                result == (int)VarnelReaderStatus.VARNEL_STATUS_NO_TAG)
                return delivered;
            if (IsDisposed) throw new ObjectDisposedException(ToString());  // the close ended it
            throw Errors.For(result, "Inventory_G2");
        }

        internal sealed class Plan
        {
            public int Q, Session, Target, ScanTime, TidWords, TidAddress;
            public int[] Antennas;

            public static Plan Of(InventoryOptions options)
            {
                options = options ?? new InventoryOptions();
                var plan = new Plan
                {
                    Q = Settings.Check(VarnelSetting.VARNEL_SETTING_Q, options.Q),
                    Session = Settings.Check(VarnelSetting.VARNEL_SETTING_SESSION, options.Session),
                    Target = Settings.Check(VarnelSetting.VARNEL_SETTING_TARGET, options.Target),
                    ScanTime = Settings.Check(VarnelSetting.VARNEL_SETTING_SCAN_TIME, options.ScanTime),
                    Antennas = options.Antennas == null ? new int[0] : (int[])options.Antennas.Clone(),
                    TidWords = Check.Byte(options.TidWords, "the TID word count"),
                    TidAddress = Check.Byte(options.TidAddress, "the TID word address"),
                };
                foreach (int antenna in plan.Antennas) Settings.Check(VarnelSetting.VARNEL_SETTING_ANTENNA, antenna);
                return plan;
            }
        }

        // Where the connection's TagCallback puts its reports: the running round's sink and the
        // reader's event. It runs inside the library's call, on the calling thread.
        internal sealed class Delivery
        {
            private readonly Reader reader;
            private List<Tag> sink;
            private int tidWords, round, delivered;
            private Exception error;
            internal long Exceptions;

            public Delivery(Reader reader)
            {
                this.reader = reader;
            }

            public void Begin(List<Tag> sink, int tidWords, int round)
            {
                this.sink = sink;
                this.tidWords = tidWords;
                this.round = round;
                delivered = 0;
                error = null;
            }

            // Ends the round's delivery: the count delivered; a handler's exception is handed to
            // the calling thread's pending slot.
            public int End()
            {
                sink = null;
                if (error != null) Pending.Set(error);
                error = null;
                return delivered;
            }

            public void Report(TagReport* report, int reportKind)
            {
                try
                {
                    if (report == null || error != null) return;
                    byte* text = report->epcText;
                    int length = 0;
                    if (text != null) while (text[length] != 0) length++;
                    int tidDigits = 4 * tidWords;
                    string epc, tid = null;
                    if (tidDigits > 0 && length > tidDigits)
                    {
                        epc = Ascii(text, length - tidDigits);
                        tid = Ascii(text + length - tidDigits, tidDigits);
                    }
                    else
                    {
                        epc = Ascii(text, length);
                    }
                    var tag = new Tag(epc, tid, AntennaNumbers[report->antenna], report->antenna,
                                      report->rssi, DateTime.UtcNow, round, report->handle);
                    delivered++;
                    if (sink != null) sink.Add(tag);
                    EventHandler<TagEventArgs> handlers = reader.TagReported;
                    if (handlers != null) handlers(reader, new TagEventArgs(tag));
                }
                catch (Exception caught)  // nothing may unwind into the library
                {
                    Interlocked.Increment(ref Exceptions);
                    if (error == null) error = caught;
                }
            }

            // VarnelAntennaNumber of every antenna byte, asked once: the library's definition
            // without a call into it per tag.
            private static readonly byte[] AntennaNumbers = MakeAntennaNumbers();

            private static byte[] MakeAntennaNumbers()
            {
                var numbers = new byte[256];
                for (int value = 0; value < 256; value++) numbers[value] = (byte)Native.VarnelAntennaNumber((byte)value);
                return numbers;
            }

            private static string Ascii(byte* text, int length)
            {
                if (length <= 0) return "";
                char* chars = stackalloc char[length];
                for (int i = 0; i < length; i++) chars[i] = (char)text[i];
                return new string(chars, 0, length);
            }
        }
    }

    // An exception a callback caught on this thread, thrown again once the library's call has
    // returned to the binding.
    internal static class Pending
    {
        [ThreadStatic] private static Exception caught;

        public static void Set(Exception exception)
        {
            if (caught == null) caught = exception;
        }

        public static void Clear()
        {
            caught = null;
        }

        public static void ThrowIfAny()
        {
            Exception exception = caught;
            if (exception == null) return;
            caught = null;
            ExceptionDispatchInfo.Capture(exception).Throw();
        }
    }

    internal static class Check
    {
        public static int Byte(int value, string what)
        {
            if (value < 0 || value > 255) throw new ArgumentOutOfRangeException(what, value, what + " is 0 to 255, not " + value);
            return value;
        }
    }
}
