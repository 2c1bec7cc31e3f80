using System;
using System.Collections.Generic;
using System.Threading;

namespace Varnel
{
    /// <summary>One trace event of the library (VarnelTraceRecord), copied out of the handler.</summary>
    public sealed class TraceRecord
    {
        internal unsafe TraceRecord(VarnelTraceRecord* record)
        {
            Handle = record->handle;
            TimeMicroseconds = record->timeMicroseconds;
            Kind = (VarnelTraceKind)record->kind;
            DropReason = (VarnelDropReason)record->dropReason;
            Masked = record->masked != 0;
            Bytes = new byte[record->bytes == null ? 0 : record->length];
            for (int i = 0; i < Bytes.Length; i++) Bytes[i] = record->bytes[i];
        }

        /// <summary>The connection handle, 0 before an open has one.</summary>
        public int Handle { get; }
        /// <summary>The library's monotonic clock, in microseconds.</summary>
        public ulong TimeMicroseconds { get; }
        /// <summary>What the record reports.</summary>
        public VarnelTraceKind Kind { get; }
        /// <summary>Why bytes were dropped; VARNEL_DROP_NONE unless they were.</summary>
        public VarnelDropReason DropReason { get; }
        /// <summary>True when secret bytes were replaced by 0x2A.</summary>
        public bool Masked { get; }
        /// <summary>The frame or dropped bytes as on the wire.</summary>
        public byte[] Bytes { get; }

        /// <inheritdoc/>
        public override string ToString()
        {
            return string.Format("handle {0} {1} {2}", Handle, Kind, BitConverter.ToString(Bytes));
        }
    }

    /// <summary>
    /// A trace handler of <see cref="Trace.Subscribe"/> or <see cref="Reader.Trace"/>, called
    /// until it is disposed. Handlers run on the thread of the traced call, inside it: a call on
    /// the traced connection from a handler fails with VARNEL_CONNECTION_BUSY. An exception a
    /// handler throws is caught (counted in <see cref="Exceptions"/>) and thrown again by the
    /// binding's call that caused the event, once the library has returned.
    /// </summary>
    public sealed class TraceSubscription : IDisposable
    {
        internal readonly Action<TraceRecord> Handler;
        internal readonly int HandleFilter;
        internal readonly Reader Owner;
        internal long exceptions;
        internal volatile bool Active = true;

        internal TraceSubscription(Action<TraceRecord> handler, int handle, Reader owner)
        {
            Handler = handler;
            HandleFilter = handle;
            Owner = owner;
        }

        /// <summary>Exceptions the handler threw, caught before they reached the library.</summary>
        public long Exceptions
        {
            get { return Interlocked.Read(ref exceptions); }
        }

        /// <summary>Ends the subscription. When it was the last one, the library's handler is
        /// taken off and no thread is still inside it when this returns (unless called from
        /// inside a handler); otherwise a record already being dispatched on another thread may
        /// still reach the handler once.</summary>
        public void Dispose()
        {
            Trace.Remove(this);
        }
    }

    /// <summary>
    /// The library's frame trace (VarnelSetTrace): one record per frame sent or received, bytes
    /// dropped and connection opened, closed or lost, of every connection. Passwords and keys
    /// are masked. The binding installs one handler for the process while any subscription
    /// lives; its delegate is never collected.
    /// </summary>
    public static class Trace
    {
        private static readonly object Gate = new object();         // the subscription list
        private static readonly object InstallGate = new object();  // VarnelSetTrace calls
        private static bool installed;
        [ThreadStatic] private static bool inDispatch;
        private static TraceSubscription[] subscriptions = new TraceSubscription[0];
        private static readonly VarnelTraceHandler Dispatcher;
        private static long handlerExceptions;

        static unsafe Trace()
        {
            Dispatcher = Dispatch;
        }

        /// <summary>Exceptions thrown by any trace handler, caught before they reached the
        /// library.</summary>
        public static long HandlerExceptions
        {
            get { return Interlocked.Read(ref handlerExceptions); }
        }

        /// <summary>Calls <paramref name="handler"/> with the records of the connection
        /// <paramref name="handle"/> (0: of every connection) until the subscription is
        /// disposed.</summary>
        public static TraceSubscription Subscribe(Action<TraceRecord> handler, int handle = 0)
        {
            return Add(handler, handle, null);
        }

        internal static TraceSubscription Add(Action<TraceRecord> handler, int handle, Reader owner)
        {
            if (handler == null) throw new ArgumentNullException("handler");
            var subscription = new TraceSubscription(handler, handle, owner);
            lock (Gate)
            {
                var list = new List<TraceSubscription>(subscriptions) { subscription };
                subscriptions = list.ToArray();
            }
            Install();
            return subscription;
        }

        internal static void Remove(TraceSubscription subscription)
        {
            subscription.Active = false;
            lock (Gate)
            {
                var list = new List<TraceSubscription>(subscriptions);
                if (!list.Remove(subscription)) return;
                subscriptions = list.ToArray();
            }
            Install();
        }

        // The library's handler follows the subscriptions: installed while there is one, off
        // with the last (when VarnelSetTrace returns, no thread is inside the dispatcher). Gate
        // is never held across VarnelSetTrace, which waits for handlers on other threads; from
        // inside a handler the dispatcher stays installed (it is running), and the next change
        // outside a handler takes it off.
        private static void Install()
        {
            if (inDispatch) return;
            lock (InstallGate)
            {
                bool wanted = subscriptions.Length > 0;
                if (wanted == installed) return;
                Native.VarnelSetTrace(wanted ? Dispatcher : null, IntPtr.Zero);
                installed = wanted;
            }
        }

        internal static void EndAll(Reader owner)
        {
            foreach (TraceSubscription subscription in subscriptions)
                if (subscription.Owner == owner) subscription.Dispose();
        }

        private static unsafe void Dispatch(VarnelTraceRecord* record, IntPtr userData)
        {
            bool outer = inDispatch;
            inDispatch = true;
            try
            {
                if (record == null) return;
                TraceSubscription[] current = subscriptions;
                TraceRecord copy = null;
                foreach (TraceSubscription subscription in current)
                {
                    if (!subscription.Active) continue;
                    if (subscription.HandleFilter != 0 && subscription.HandleFilter != record->handle) continue;
                    if (copy == null) copy = new TraceRecord(record);
                    try
                    {
                        subscription.Handler(copy);
                    }
                    catch (Exception caught)
                    {
                        Interlocked.Increment(ref subscription.exceptions);
                        Interlocked.Increment(ref handlerExceptions);
                        Pending.Set(caught);
                    }
                }
            }
            catch (Exception caught)  // nothing may unwind into the library
            {
                Interlocked.Increment(ref handlerExceptions);
                Pending.Set(caught);
            }
            finally
            {
                inDispatch = outer;
            }
        }
    }

    internal static class Subscriptions
    {
        public static void EndAll(Reader reader)
        {
            Trace.EndAll(reader);
        }
    }

    public sealed partial class Reader
    {
        /// <summary>Calls <paramref name="handler"/> with every trace record of this
        /// connection until the subscription or the reader is disposed.</summary>
        public TraceSubscription Trace(Action<TraceRecord> handler)
        {
            if (IsDisposed) throw new ObjectDisposedException(ToString());
            return Varnel.Trace.Add(handler, Handle, this);
        }

        /// <summary>Starts a pcapng capture of this connection into <paramref name="path"/>
        /// (see <see cref="Capture"/>).</summary>
        public Capture StartCapture(string path, ulong maxBytes = 0)
        {
            if (IsDisposed) throw new ObjectDisposedException(ToString());
            return Capture.Start(path, Handle, maxBytes);
        }
    }

    /// <summary>What a capture has written and lost so far (VarnelCaptureStatistics).</summary>
    public sealed class CaptureStatistics
    {
        internal CaptureStatistics(ref VarnelCaptureStatistics s)
        {
            PacketsWritten = s.packetsWritten;
            BytesWritten = s.bytesWritten;
            PacketsLost = s.packetsLost;
            LastOsError = s.lastOsError;
            BoundReached = s.boundReached != 0;
        }

        /// <summary>Packets written.</summary>
        public ulong PacketsWritten { get; }
        /// <summary>The file's size.</summary>
        public ulong BytesWritten { get; }
        /// <summary>Packets not written: a write failed or the bound was reached.</summary>
        public ulong PacketsLost { get; }
        /// <summary>errno of the last failed write, 0 for none.</summary>
        public int LastOsError { get; }
        /// <summary>True once the size bound stopped the file.</summary>
        public bool BoundReached { get; }
    }

    /// <summary>
    /// A pcapng capture of what the library sends and receives (VarnelStartCapture), for
    /// Wireshark and tshark with the dissector of tools/wireshark. Dispose stops it.
    /// </summary>
    public sealed unsafe class Capture : IDisposable
    {
        private int number;

        private Capture(int number, string path)
        {
            this.number = number;
            Path = path;
        }

        /// <summary>The file written.</summary>
        public string Path { get; }

        /// <summary>Starts writing a capture of connection <paramref name="handle"/> (0: every
        /// connection) to <paramref name="path"/>, at most <paramref name="maxBytes"/> bytes (0:
        /// no bound).</summary>
        public static Capture Start(string path, int handle = 0, ulong maxBytes = 0)
        {
            if (path == null) throw new ArgumentNullException("path");
            byte[] text = Text.ToUtf8(path);
            int capture, result;
            fixed (byte* p = text) result = Native.VarnelStartCapture(p, handle, maxBytes, &capture);
            if (result != 0) throw new VarnelException(result, "VarnelStartCapture");
            return new Capture(capture, path);
        }

        /// <summary>What the capture has written and lost so far.</summary>
        public CaptureStatistics Statistics()
        {
            if (number == 0) throw new ObjectDisposedException("capture " + Path);
            var stats = new VarnelCaptureStatistics();
            stats.size = (uint)sizeof(VarnelCaptureStatistics);
            int result = Native.VarnelGetCaptureStatistics(number, &stats);
            if (result != 0) throw new VarnelException(result, "VarnelGetCaptureStatistics");
            return new CaptureStatistics(ref stats);
        }

        /// <summary>Stops the capture and closes its file; its final statistics.</summary>
        public CaptureStatistics Stop()
        {
            int capture = Interlocked.Exchange(ref number, 0);
            if (capture == 0) throw new ObjectDisposedException("capture " + Path);
            var stats = new VarnelCaptureStatistics();
            stats.size = (uint)sizeof(VarnelCaptureStatistics);
            int result = Native.VarnelStopCapture(capture, &stats);
            if (result != 0) throw new VarnelException(result, "VarnelStopCapture");
            return new CaptureStatistics(ref stats);
        }

        /// <summary>Stops the capture, if it runs.</summary>
        public void Dispose()
        {
            int capture = Interlocked.Exchange(ref number, 0);
            if (capture != 0) Native.VarnelStopCapture(capture, null);
        }
    }
}
