using System;
using System.Collections.Generic;

namespace Varnel
{
    /// <summary>The reader's information, decoded as <c>varnel info --json</c> shows it.</summary>
    public sealed class ReaderInfo
    {
        private readonly byte[] bytes;
        private readonly byte[] moduleVersion;

        internal ReaderInfo(string reader, byte address, byte[] bytes, byte[] moduleVersion)
        {
            Reader = reader;
            Address = address;
            this.bytes = bytes;
            this.moduleVersion = moduleVersion;
        }

        /// <summary>The reader's location.</summary>
        public string Reader { get; }
        /// <summary>The bus address that answered.</summary>
        public byte Address { get; }
        /// <summary>The twelve bytes as the reader sent them.</summary>
        public byte[] InformationBytes { get { return (byte[])bytes.Clone(); } }
        /// <summary>GetModuleVersion's two bytes, null when the reader does not know it.</summary>
        public byte[] ModuleVersion { get { return moduleVersion == null ? null : (byte[])moduleVersion.Clone(); } }
        /// <summary>The firmware version, major.minor.</summary>
        public string Firmware { get { return bytes[0] + "." + bytes[1]; } }
        /// <summary>The model byte.</summary>
        public int Model { get { return bytes[2]; } }
        /// <summary>The protocols the reader speaks, as a bit mask.</summary>
        public int Protocols { get { return bytes[3]; } }
        /// <summary>The two region bytes.</summary>
        public byte[] Region { get { return new[] { bytes[4], bytes[5] }; } }
        /// <summary>The frequency band: the two top bits of each region byte.</summary>
        public int Band { get { return ((bytes[4] & 0xC0) >> 4) | ((bytes[5] & 0xC0) >> 6); } }
        /// <summary>The RF output power.</summary>
        public int Power { get { return bytes[6]; } }
        /// <summary>The inventory scan time in 100 ms units.</summary>
        public int ScanTime { get { return bytes[7]; } }
        /// <summary>The antennas the reader has enabled, numbered 1 to 8.</summary>
        public int[] Antennas
        {
            get
            {
                var antennas = new List<int>();
                for (int n = 0; n < 8; n++) if ((bytes[8] & (1 << n)) != 0) antennas.Add(n + 1);
                return antennas.ToArray();
            }
        }
    }

    /// <summary>The counters the library keeps for a connection's link since its open.</summary>
    public sealed class LinkStatistics
    {
        internal unsafe LinkStatistics(ref VarnelLinkStatistics s)
        {
            FramesSent = s.framesSent;
            BytesSent = s.bytesSent;
            FramesReceived = s.framesReceived;
            BytesReceived = s.bytesReceived;
            FramesDroppedCrc = s.framesDroppedCrc;
            NoiseBytesSkipped = s.noiseBytesSkipped;
            ReceivesTimedOut = s.receivesTimedOut;
            LastOsError = s.lastOsError;
            fixed (byte* text = s.lastErrorText) LastErrorText = Text.FromUtf8(text, 96);
            LinkDead = s.linkDead != 0;
            FramesRefused = s.framesRefused;
            BytesOverflowed = s.bytesOverflowed;
            CallFramesDropped = s.callFramesDropped;
            CallNoiseBytes = s.callNoiseBytes;
        }

        /// <summary>Command frames sent.</summary>
        public ulong FramesSent { get; }
        /// <summary>Bytes sent.</summary>
        public ulong BytesSent { get; }
        /// <summary>CRC-valid frames received.</summary>
        public ulong FramesReceived { get; }
        /// <summary>Bytes received.</summary>
        public ulong BytesReceived { get; }
        /// <summary>Frame candidates dropped for their CRC.</summary>
        public ulong FramesDroppedCrc { get; }
        /// <summary>Bytes skipped that could not start a frame.</summary>
        public ulong NoiseBytesSkipped { get; }
        /// <summary>Receives that timed out.</summary>
        public ulong ReceivesTimedOut { get; }
        /// <summary>errno (Windows: GetLastError) of the last transport failure, 0 for none.</summary>
        public int LastOsError { get; }
        /// <summary>A short text for <see cref="LastOsError"/>, "" for none.</summary>
        public string LastErrorText { get; }
        /// <summary>True once the peer or device is known gone.</summary>
        public bool LinkDead { get; }
        /// <summary>CRC-valid candidates not taken (another command's or reader's, or malformed).</summary>
        public ulong FramesRefused { get; }
        /// <summary>Received bytes a receive could not hold.</summary>
        public ulong BytesOverflowed { get; }
        /// <summary>Candidates dropped during the latest call that sent a frame: with
        /// <see cref="CallNoiseBytes"/> 0 too, nothing of that call was lost.</summary>
        public ulong CallFramesDropped { get; }
        /// <summary>Noise bytes skipped during that call.</summary>
        public ulong CallNoiseBytes { get; }
    }

    /// <summary>The range of one inventory or RF setting, as the library defines it
    /// (VarnelSettingRange, VarnelSettingName): the one table the CLI and the gateway use.</summary>
    public sealed class SettingRange
    {
        internal SettingRange(VarnelSetting setting, int low, int high, string name)
        {
            Setting = setting;
            Low = low;
            High = high;
            Name = name;
        }

        /// <summary>The setting.</summary>
        public VarnelSetting Setting { get; }
        /// <summary>The lowest value.</summary>
        public int Low { get; }
        /// <summary>The highest value.</summary>
        public int High { get; }
        /// <summary>The setting's name for messages ("the session").</summary>
        public string Name { get; }

        /// <summary>True when <paramref name="value"/> is in the range.</summary>
        public bool Contains(int value)
        {
            return value >= Low && value <= High;
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return Name + " is " + Low + " to " + High;
        }
    }

    /// <summary>The library's ranges of the inventory and RF settings.</summary>
    public static class Settings
    {
        private static readonly Dictionary<VarnelSetting, SettingRange> Ranges = new Dictionary<VarnelSetting, SettingRange>();

        /// <summary>The range of <paramref name="setting"/>; an <see cref="ArgumentException"/>
        /// for a setting the library does not know.</summary>
        public static unsafe SettingRange Range(VarnelSetting setting)
        {
            lock (Ranges)
            {
                SettingRange range;
                if (Ranges.TryGetValue(setting, out range)) return range;
                int low, high;
                if (Native.VarnelSettingRange((int)setting, &low, &high) != 0)
                    throw new ArgumentException("no setting " + (int)setting, "setting");
                range = new SettingRange(setting, low, high, Text.FromUtf8(Native.VarnelSettingName((int)setting)));
                Ranges[setting] = range;
                return range;
            }
        }

        /// <summary><paramref name="value"/> when it is in the range of
        /// <paramref name="setting"/>, else an <see cref="ArgumentOutOfRangeException"/> in the
        /// CLI's words ("the session is 0 to 3, not 7").</summary>
        public static int Check(VarnelSetting setting, int value)
        {
            SettingRange range = Range(setting);
            if (!range.Contains(value))
                throw new ArgumentOutOfRangeException(range.Name, value, range + ", not " + value);
            return value;
        }
    }
}
