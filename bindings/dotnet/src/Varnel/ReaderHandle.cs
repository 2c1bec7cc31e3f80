using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace Varnel
{
    /// <summary>
    /// A connection handle of the library (1 to 255). Releasing it closes the connection with
    /// the close export of its kind of link and only then lets go of the connection's
    /// TagCallback delegate, so the library never calls a collected delegate.
    /// </summary>
    public sealed class ReaderHandle : SafeHandle
    {
        private readonly LinkKind kind;
        // The delegate the library holds as a function pointer for this connection: kept alive
        // by this object until the connection is closed.
        internal TagCallback Callback;
        // Set when a close export already closed the connection (Reader.Dispose ending a round).
        internal int ClosedNatively;
        private static readonly System.Collections.Generic.List<TagCallback> Orphans = new System.Collections.Generic.List<TagCallback>();

        internal ReaderHandle(int value, LinkKind kind) : base(IntPtr.Zero, true)
        {
            this.kind = kind;
            SetHandle(new IntPtr(value));
        }

        /// <summary>True for no connection (0 or -1).</summary>
        public override bool IsInvalid
        {
            get { return handle.ToInt64() <= 0; }
        }

        /// <summary>The handle number the exports take.</summary>
        public int Value
        {
            get { return (int)handle.ToInt64(); }
        }

        internal int CloseExport()
        {
            int value = Value;
            switch (kind)
            {
                case LinkKind.Tcp: return Native.CloseNetPort(value);
                case LinkKind.Serial: return Native.CloseSpecComPort(value);
                default: return Native.CloseUSBPort(value);
            }
        }

        /// <summary>Closes the connection (retrying while an inventory ends) and frees its
        /// TagCallback.</summary>
        protected override bool ReleaseHandle()
        {
            bool closed = true;
            if (Interlocked.Exchange(ref ClosedNatively, 1) == 0)
            {
                int result = CloseExport();
                DateTime deadline = DateTime.UtcNow.AddSeconds(10);
                while (result == (int)VarnelResult.VARNEL_CONNECTION_BUSY && DateTime.UtcNow < deadline)
                {
                    Thread.Sleep(10);
                    result = CloseExport();
                }
                closed = result != (int)VarnelResult.VARNEL_CONNECTION_BUSY;
            }
            // A connection the library still holds (it never stopped answering busy) keeps its
            // delegate for the life of the process.
            if (!closed) lock (Orphans) Orphans.Add(Callback);
            Callback = null;
            return closed;
        }
    }
}
