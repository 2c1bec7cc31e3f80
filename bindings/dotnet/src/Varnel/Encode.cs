using System;

namespace Varnel
{
    /// <summary>A decoded TID (VarnelDecodeTid): maker, model and serial. Local: nothing is sent.</summary>
    public sealed class TidInfo
    {
        /// <summary>0xE2 (EPC Gen2) or 0xE0 (ISO/IEC 7816-6 maker code).</summary>
        public int AllocationClass { get; private set; }
        /// <summary>The 9-bit mask designer id (0xE2) or maker code (0xE0).</summary>
        public int MaskDesignerId { get; private set; }
        /// <summary>The 12-bit tag model number, -1 for 0xE0.</summary>
        public int TagModelNumber { get; private set; }
        /// <summary>True when the TID says an extended TID follows.</summary>
        public bool Xtid { get; private set; }
        /// <summary>The XTID header word, -1 when absent or not among the bytes.</summary>
        public int XtidHeader { get; private set; }
        /// <summary>Bits of the TID serial, 0 for none, -1 when not known.</summary>
        public int SerialBits { get; private set; }
        /// <summary>The maker of the published mask designer id list, "" when not in it.</summary>
        public string Maker { get; private set; }
        /// <summary>The serial as uppercase hex, "" for none.</summary>
        public string Serial { get; private set; }

        /// <summary>Decodes a TID bank's first bytes (4 at least; 12 or more for a serialised
        /// TID); a <see cref="VarnelException"/> with the library's reason when it cannot.</summary>
        public static unsafe TidInfo Decode(byte[] tid)
        {
            if (tid == null) throw new ArgumentNullException("tid");
            var raw = new VarnelTidInfo();
            raw.size = (uint)sizeof(VarnelTidInfo);
            int result;
            fixed (byte* bytes = tid.Length == 0 ? new byte[1] : tid)
                result = Native.VarnelDecodeTid(bytes, tid.Length, &raw);
            if (result != 0) throw new VarnelException(result, "VarnelDecodeTid");
            return new TidInfo
            {
                AllocationClass = raw.allocationClass,
                MaskDesignerId = raw.maskDesignerId,
                TagModelNumber = raw.tagModelNumber,
                Xtid = raw.xtid != 0,
                XtidHeader = raw.xtidHeader,
                SerialBits = raw.serialBits,
                Maker = Text.FromUtf8(raw.maker, 48),
                Serial = Text.FromUtf8(raw.serial, 40),
            };
        }
    }

    /// <summary>What <see cref="Reader.EncodeTag"/> did (VarnelEncodeReport).</summary>
    public sealed class EncodeReport
    {
        internal unsafe EncodeReport(int result, ref VarnelEncodeReport r)
        {
            Result = result;
            Outcome = (VarnelEncodeOutcome)r.outcome;
            Attempts = r.attempts;
            FailedResult = r.result;
            TagError = r.tagError;
            TagsSeen = r.tagsSeen;
            fixed (byte* tid = r.tid) Tid = Copy(tid, r.tidBytes, 30);
            fixed (byte* old = r.oldEpc) OldEpc = Copy(old, r.oldEpcBytes, 62);
            fixed (byte* back = r.readBack) ReadBack = Copy(back, r.readBackBytes, 62);
        }

        private static unsafe byte[] Copy(byte* bytes, int count, int size)
        {
            var copy = new byte[Math.Max(0, Math.Min(count, size))];
            for (int i = 0; i < copy.Length; i++) copy[i] = bytes[i];
            return copy;
        }

        /// <summary>VARNEL_RESULT_OK when the EPC was written and verified (and locked when
        /// asked), else VARNEL_ENCODE_INCOMPLETE.</summary>
        public int Result { get; }
        /// <summary>What happened to the tag.</summary>
        public VarnelEncodeOutcome Outcome { get; }
        /// <summary>Writes sent.</summary>
        public int Attempts { get; }
        /// <summary>The result of the last step that failed, 0 for none.</summary>
        public int FailedResult { get; }
        /// <summary>The tag's error code of that step, -1 for none.</summary>
        public int TagError { get; }
        /// <summary>Tags that answered.</summary>
        public int TagsSeen { get; }
        /// <summary>The tag's TID.</summary>
        public byte[] Tid { get; }
        /// <summary>The EPC before the write.</summary>
        public byte[] OldEpc { get; }
        /// <summary>The EPC read back after the last write.</summary>
        public byte[] ReadBack { get; }
        /// <summary>True when the EPC was written and verified.</summary>
        public bool Succeeded { get { return Result == 0; } }
    }

    public sealed unsafe partial class Reader
    {
        /// <summary>
        /// Writes <paramref name="epc"/> to exactly one tag and reads it back (VarnelEncodeTag):
        /// the tag whose TID is <paramref name="tid"/>, or (null) the only tag in the field;
        /// <paramref name="retries"/> further attempts (0 to 10), the EPC bank locked afterwards
        /// with <paramref name="lockEpc"/>. The report says what happened; a request the library
        /// refuses throws a <see cref="VarnelException"/>, an encoding that did not complete does
        /// not (see <see cref="EncodeReport.Succeeded"/>).
        /// </summary>
        public EncodeReport EncodeTag(byte[] epc, byte[] tid = null, uint password = 0, int retries = 2, bool lockEpc = false)
        {
            if (epc == null) throw new ArgumentNullException("epc");
            byte[] secret = Password(password), tidBytes = tid ?? new byte[0];
            EncodeReport made = null;
            try
            {
                int result = Call((a, h) =>
                {
                    var report = new VarnelEncodeReport();
                    report.size = (uint)sizeof(VarnelEncodeReport);
                    int r;
                    fixed (byte* e = NonEmpty(epc), t = NonEmpty(tidBytes), p = secret)
                    {
                        var request = new VarnelEncodeRequest
                        {
                            size = (uint)sizeof(VarnelEncodeRequest),
                            tid = tid == null ? null : t,
                            tidBytes = tidBytes.Length,
                            epc = e,
                            epcBytes = epc.Length,
                            password = p,
                            retries = retries,
                            @lock = lockEpc ? 1 : 0,
                        };
                        r = Native.VarnelEncodeTag(a, &request, &report, h);
                    }
                    if (r == 0 || r == (int)VarnelIdentityResult.VARNEL_ENCODE_INCOMPLETE) made = new EncodeReport(r, ref report);
                    return r;
                });
                if (made == null) throw Errors.For(result, "VarnelEncodeTag");
                return made;
            }
            finally
            {
                Wipe(secret);
            }
        }
    }
}
