using System;

namespace Varnel
{
    public sealed unsafe partial class Reader
    {
        // The tag a tag command names: by its EPC, or (null) the tag in the field.
        private static byte[] TargetEpc(byte[] epc)
        {
            if (epc == null) return new byte[0];
            if (epc.Length % 2 != 0 || epc.Length > 62)
                throw new ArgumentException("the EPC must be whole 16-bit words, at most 31", "epc");
            return epc;
        }

        private static byte[] Password(uint password)
        {
            return new[] { (byte)(password >> 24), (byte)(password >> 16), (byte)(password >> 8), (byte)password };
        }

        private static byte[] NonEmpty(byte[] bytes)
        {
            return bytes.Length == 0 ? new byte[1] : bytes;
        }

        private static void Wipe(byte[] secret)
        {
            Array.Clear(secret, 0, secret.Length);
        }

        // A tag command whose failure may carry the tag's error code.
        private void TagCommand(string operation, TagExchange exchange)
        {
            int errorCode = -1;
            int result = Call((a, h) =>
            {
                int code = -1;
                int r = exchange(a, &code, h);
                errorCode = code;
                return r;
            });
            if (result != 0) throw Errors.For(result, operation, errorCode);
        }

        internal delegate int TagExchange(byte* address, int* errorCode, int handle);

        /// <summary>
        /// Reads <paramref name="words"/> 16-bit words (1 to 120) of <paramref name="bank"/> from
        /// word <paramref name="start"/> (ReadData_G2) of the tag named by <paramref name="epc"/>
        /// (null: the tag in the field), with its access password.
        /// </summary>
        public byte[] Read(Bank bank, int start, int words, byte[] epc = null, uint password = 0)
        {
            if (words < 1 || words > 120) throw new ArgumentOutOfRangeException("words", words, "words is 1 to 120, not " + words);
            Check.Byte(start, "the start word");
            byte[] target = NonEmpty(TargetEpc(epc)), secret = Password(password), data = new byte[DataBufferSize];
            byte epcWords = (byte)((epc == null ? 0 : epc.Length) / 2);
            try
            {
                TagCommand("ReadData_G2", (a, e, h) =>
                {
                    byte* maskAddress = stackalloc byte[2];
                    maskAddress[0] = maskAddress[1] = 0;
                    byte mask = 0;
                    fixed (byte* t = target, p = secret, d = data)
                        return Native.ReadData_G2(a, t, epcWords, (byte)bank, (byte)start, (byte)words, p, 0, maskAddress, 0, &mask, d, e, h);
                });
            }
            finally
            {
                Wipe(secret);
            }
            byte[] read = new byte[2 * words];
            Array.Copy(data, read, read.Length);
            return read;
        }

        /// <summary>As <see cref="Read(Bank, int, int, byte[], uint)"/>, the tag named by its EPC
        /// in hex.</summary>
        public byte[] Read(Bank bank, int start, int words, string epc, uint password = 0)
        {
            return Read(bank, start, words, epc == null ? null : Text.FromHex(epc, "epc"), password);
        }

        /// <summary>
        /// Writes <paramref name="data"/> (whole 16-bit words, 1 to 120) to <paramref name="bank"/>
        /// from word <paramref name="start"/> (WriteData_G2) of the tag named by
        /// <paramref name="epc"/> (null: the tag in the field).
        /// </summary>
        public void Write(Bank bank, int start, byte[] data, byte[] epc = null, uint password = 0)
        {
            if (data == null) throw new ArgumentNullException("data");
            if (data.Length == 0 || data.Length % 2 != 0 || data.Length > 240)
                throw new ArgumentException("the data is whole 16-bit words, 1 to 120 of them", "data");
            Check.Byte(start, "the start word");
            byte[] target = NonEmpty(TargetEpc(epc)), secret = Password(password);
            byte epcWords = (byte)((epc == null ? 0 : epc.Length) / 2);
            try
            {
                TagCommand("WriteData_G2", (a, e, h) =>
                {
                    byte* maskAddress = stackalloc byte[2];
                    maskAddress[0] = maskAddress[1] = 0;
                    byte mask = 0;
                    fixed (byte* t = target, p = secret, d = data)
                        return Native.WriteData_G2(a, t, (byte)(data.Length / 2), epcWords, (byte)bank, (byte)start, d, p, 0, maskAddress, 0, &mask, e, h);
                });
            }
            finally
            {
                Wipe(secret);
            }
        }

        /// <summary>As <see cref="Write(Bank, int, byte[], byte[], uint)"/>, the tag named by its
        /// EPC in hex.</summary>
        public void Write(Bank bank, int start, byte[] data, string epc, uint password = 0)
        {
            Write(bank, start, data, epc == null ? null : Text.FromHex(epc, "epc"), password);
        }

        /// <summary>Gives the tag in the field the EPC <paramref name="epc"/> (WriteEPC_G2):
        /// keep only that tag in the field.</summary>
        public void WriteEpc(byte[] epc, uint password = 0)
        {
            if (epc == null) throw new ArgumentNullException("epc");
            if (epc.Length == 0 || epc.Length % 2 != 0 || epc.Length > 62)
                throw new ArgumentException("the EPC is whole 16-bit words, 1 to 31 of them", "epc");
            byte[] secret = Password(password);
            try
            {
                TagCommand("WriteEPC_G2", (a, e, h) =>
                {
                    fixed (byte* p = secret, n = epc)
                        return Native.WriteEPC_G2(a, p, n, (byte)(epc.Length / 2), e, h);
                });
            }
            finally
            {
                Wipe(secret);
            }
        }

        /// <summary>Locks or unlocks <paramref name="target"/> of the tag named by
        /// <paramref name="epc"/> (null: the tag in the field) with <paramref name="action"/>
        /// (Lock_G2), given the tag's access password.</summary>
        public void Lock(LockTarget target, LockAction action, byte[] epc = null, uint password = 0)
        {
            byte[] named = NonEmpty(TargetEpc(epc)), secret = Password(password);
            byte epcWords = (byte)((epc == null ? 0 : epc.Length) / 2);
            try
            {
                TagCommand("Lock_G2", (a, e, h) =>
                {
                    byte* maskAddress = stackalloc byte[2];
                    maskAddress[0] = maskAddress[1] = 0;
                    byte mask = 0;
                    fixed (byte* t = named, p = secret)
                        return Native.Lock_G2(a, t, epcWords, (byte)target, (byte)action, p, 0, maskAddress, 0, &mask, e, h);
                });
            }
            finally
            {
                Wipe(secret);
            }
        }

        /// <summary>
        /// Kills the tag named by <paramref name="epc"/> (null: the tag in the field) for good
        /// with its kill password (KillTag_G2); it never answers again. There is no way back, so
        /// <paramref name="confirm"/> must be true.
        /// </summary>
        public void Kill(uint killPassword, byte[] epc = null, bool confirm = false)
        {
            if (!confirm) throw new ArgumentException("killing a tag cannot be undone: pass confirm: true", "confirm");
            byte[] named = NonEmpty(TargetEpc(epc)), secret = Password(killPassword);
            byte epcWords = (byte)((epc == null ? 0 : epc.Length) / 2);
            try
            {
                TagCommand("KillTag_G2", (a, e, h) =>
                {
                    byte* maskAddress = stackalloc byte[2];
                    maskAddress[0] = maskAddress[1] = 0;
                    byte mask = 0;
                    fixed (byte* t = named, p = secret)
                        return Native.KillTag_G2(a, t, epcWords, p, 0, maskAddress, 0, &mask, e, h);
                });
            }
            finally
            {
                Wipe(secret);
            }
        }

        // --- settings ----------------------------------------------------------------------

        /// <summary>The RF output power the reader keeps (ReadRfPower; set: WriteRfPower,
        /// checked against the library's range of <see cref="VarnelSetting.VARNEL_SETTING_POWER"/>).</summary>
        public int Power
        {
            get
            {
                byte power = 0;
                Command("ReadRfPower", (a, h) => { byte p; int r = Native.ReadRfPower(a, &p, h); power = p; return r; });
                return power;
            }
            set
            {
                byte power = (byte)Settings.Check(VarnelSetting.VARNEL_SETTING_POWER, value);
                Command("WriteRfPower", (a, h) => Native.WriteRfPower(a, power, h));
            }
        }

        /// <summary>Sets the inventory scan time in 100 ms units (SetInventoryScanTime, checked
        /// against the library's range); reading it reads the reader's information.</summary>
        public int ScanTime
        {
            get { return Information().ScanTime; }
            set
            {
                byte scanTime = (byte)Settings.Check(VarnelSetting.VARNEL_SETTING_SCAN_TIME, value);
                Command("SetInventoryScanTime", (a, h) => Native.SetInventoryScanTime(a, scanTime, h));
            }
        }

        /// <summary>Gives the reader a new bus address (SetAddress, checked against the
        /// library's range); later calls use it.</summary>
        public void SetAddress(int newAddress)
        {
            byte value = (byte)Settings.Check(VarnelSetting.VARNEL_SETTING_ADDRESS, newAddress);
            Command("SetAddress", (a, h) => Native.SetAddress(a, value, h));
            address = value;
        }

        /// <summary>The frequency region: three bytes read (ExtGetRegion); two set
        /// (SetRegion).</summary>
        public byte[] Region
        {
            get
            {
                byte[] region = new byte[3];
                Command("ExtGetRegion", (a, h) => { fixed (byte* r = region) return Native.ExtGetRegion(a, r, r + 1, r + 2, h); });
                return region;
            }
            set
            {
                if (value == null || value.Length != 2) throw new ArgumentException("the region is two bytes", "value");
                Command("SetRegion", (a, h) => Native.SetRegion(a, value[0], value[1], h));
            }
        }

        /// <summary>The power of each antenna (GetAntennaPower; set: SetAntennaPower).</summary>
        public byte[] AntennaPower
        {
            get
            {
                byte[] powers = new byte[DataBufferSize];
                int count = 0;
                Command("GetAntennaPower", (a, h) => { int c; int r; fixed (byte* p = powers) r = Native.GetAntennaPower(a, p, &c, h); count = c; return r; });
                byte[] result = new byte[Math.Max(0, Math.Min(count, 250))];
                Array.Copy(powers, result, result.Length);
                return result;
            }
            set
            {
                if (value == null || value.Length == 0) throw new ArgumentException("at least one antenna power", "value");
                Command("SetAntennaPower", (a, h) => { fixed (byte* p = value) return Native.SetAntennaPower(a, p, value.Length, h); });
            }
        }

        /// <summary>The reader's clock (GetTime; set: SetReal_timeClock), years 2000 to 2255,
        /// the reader's local time.</summary>
        public DateTime Clock
        {
            get
            {
                byte[] clock = new byte[6];
                Command("GetTime", (a, h) => { fixed (byte* c = clock) return Native.GetTime(a, c, h); });
                try
                {
                    return new DateTime(2000 + clock[0], clock[1], clock[2], clock[3], clock[4], clock[5], DateTimeKind.Unspecified);
                }
                catch (ArgumentOutOfRangeException)
                {
                    throw new VarnelException((int)VarnelResult.VARNEL_RESPONSE_MISMATCH,
                        "the reader's clock is no date: " + BitConverter.ToString(clock), "GetTime");
                }
            }
            set
            {
                if (value.Year < 2000 || value.Year > 2255) throw new ArgumentOutOfRangeException("value", "the reader's clock runs from 2000 to 2255");
                byte[] clock = { (byte)(value.Year - 2000), (byte)value.Month, (byte)value.Day, (byte)value.Hour, (byte)value.Minute, (byte)value.Second };
                Command("SetReal_timeClock", (a, h) => { fixed (byte* c = clock) return Native.SetReal_timeClock(a, c, h); });
            }
        }

        /// <summary>Passes <paramref name="data"/> (at most 250 bytes) through the reader under
        /// parameter byte <paramref name="command"/> (TransparentCMD); the reply bytes.</summary>
        public byte[] Raw(byte command, byte[] data = null)
        {
            data = data ?? new byte[0];
            if (data.Length > 250) throw new ArgumentException("a pass-through command carries at most 250 bytes", "data");
            byte[] reply = new byte[DataBufferSize], input = NonEmpty(data);
            byte length = 0;
            Command("TransparentCMD", (a, h) =>
            {
                byte l;
                int r;
                fixed (byte* d = input, o = reply) r = Native.TransparentCMD(a, command, (byte)data.Length, d, &l, o, h);
                length = l;
                return r;
            });
            byte[] result = new byte[length];
            Array.Copy(reply, result, length);
            return result;
        }

        // --- statistics ----------------------------------------------------------------------

        /// <summary>The link counters of this connection since its open (GetLinkStatistics).</summary>
        public LinkStatistics Statistics()
        {
            LinkStatistics made = null;
            int result = Call((a, h) =>
            {
                var stats = new VarnelLinkStatistics();
                stats.size = (uint)sizeof(VarnelLinkStatistics);
                int r = Native.GetLinkStatistics(h, &stats);
                if (r == 0) made = new LinkStatistics(ref stats);
                return r;
            });
            if (result != 0) throw Errors.For(result, "GetLinkStatistics");
            return made;
        }
    }
}
