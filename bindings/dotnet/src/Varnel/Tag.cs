using System;

namespace Varnel
{
    /// <summary>
    /// One tag report of an inventory round.
    /// </summary>
    public sealed class Tag
    {
        private byte[] epcBytes;
        private EpcIdentity identity;
        private bool decoded;

        internal Tag(string epc, string tid, int antenna, int antennaByte, int rssi, DateTime time, int round, int handle)
        {
            Epc = epc;
            TidHex = tid;
            Antenna = antenna;
            AntennaByte = antennaByte;
            Rssi = rssi;
            Time = time;
            Round = round;
            Handle = handle;
        }

        /// <summary>The EPC as uppercase hex, two digits a byte, no separators.</summary>
        public string Epc { get; }

        /// <summary>The EPC bytes (a new array each time).</summary>
        public byte[] EpcBytes
        {
            get
            {
                if (epcBytes == null) epcBytes = Text.FromHex(Epc, "the EPC");
                return (byte[])epcBytes.Clone();
            }
        }

        /// <summary>The TID words as uppercase hex when the inventory asked for a TID window,
        /// else null.</summary>
        public string TidHex { get; }

        /// <summary>The TID bytes when the inventory asked for them, else null.</summary>
        public byte[] Tid
        {
            get { return TidHex == null ? null : Text.FromHex(TidHex, "the TID"); }
        }

        /// <summary>The antenna number, 1 to 8 (VarnelAntennaNumber), or 0 when the reader's
        /// antenna byte names no single antenna.</summary>
        public int Antenna { get; }

        /// <summary>The antenna byte as the reader sent it (one bit per antenna).</summary>
        public int AntennaByte { get; }

        /// <summary>The record's RSSI byte as the reader reported it.</summary>
        public int Rssi { get; }

        /// <summary>When the report arrived (UTC).</summary>
        public DateTime Time { get; }

        /// <summary>The inventory round it came from: 1, 2, ... within one run.</summary>
        public int Round { get; }

        /// <summary>The connection handle of the inventory.</summary>
        public int Handle { get; }

        /// <summary>The EPC's GS1 identity (VarnelDecodeEpc), or null when the EPC is not a
        /// GS1 scheme decoded here or its scheme refuses it.</summary>
        public EpcIdentity Identity
        {
            get
            {
                if (!decoded)
                {
                    identity = EpcIdentity.TryDecode(Text.FromHex(Epc, "the EPC"));
                    decoded = true;
                }
                return identity;
            }
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return string.Format("{0} antenna {1} rssi {2}", Epc, Antenna, Rssi);
        }
    }

    /// <summary>The arguments of <see cref="Reader.TagReported"/>: one tag as it arrives.</summary>
    public sealed class TagEventArgs : EventArgs
    {
        internal TagEventArgs(Tag tag)
        {
            Tag = tag;
        }

        /// <summary>The tag reported.</summary>
        public Tag Tag { get; }
    }
}
