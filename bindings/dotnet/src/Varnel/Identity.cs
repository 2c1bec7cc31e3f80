using System;
using System.Collections.Generic;

namespace Varnel
{
    /// <summary>
    /// A decoded EPC (VarnelDecodeEpc): the GS1 EPC binary scheme, its fields, its pure-identity
    /// and tag URIs, GS1 element string and Digital Link URI. Decoding is local: nothing is sent.
    /// </summary>
    public sealed class EpcIdentity
    {
        /// <summary>The scheme.</summary>
        public VarnelEpcScheme Scheme { get; private set; }
        /// <summary>The tag URI's scheme, for example "sgtin-96".</summary>
        public string SchemeName { get; private set; }
        /// <summary>The scheme's length in bits.</summary>
        public int Bits { get; private set; }
        /// <summary>The filter value, -1 for none.</summary>
        public int Filter { get; private set; }
        /// <summary>The partition value, -1 for none.</summary>
        public int Partition { get; private set; }
        /// <summary>The GS1 company prefix (GID: the manager number).</summary>
        public string CompanyPrefix { get; private set; }
        /// <summary>The item, serial, location ... reference, as the scheme names it.</summary>
        public string Reference { get; private set; }
        /// <summary>The serial.</summary>
        public string Serial { get; private set; }
        /// <summary>The GS1 key with its check digit (GTIN-14, SSCC-18, ...), "" for none.</summary>
        public string Gs1Key { get; private set; }
        /// <summary>The GS1 element string, for example "(01)80614141123458(21)6789".</summary>
        public string ElementString { get; private set; }
        /// <summary>The pure-identity URI, "urn:epc:id:...".</summary>
        public string Uri { get; private set; }
        /// <summary>The tag URI, "urn:epc:tag:...".</summary>
        public string TagUri { get; private set; }
        /// <summary>The GS1 Digital Link URI, "" for none.</summary>
        public string DigitalLink { get; private set; }
        /// <summary>'+' schemes: the +AIDC data toggle (1: AIs are appended after the EPC);
        /// -1 for the other schemes.</summary>
        public int DataToggle { get; private set; }
        /// <summary>'+' schemes: every AI of the element string in its order (AI, value): the
        /// scheme's own, then those appended after the EPC; empty for the other schemes.</summary>
        public IList<KeyValuePair<string, string>> Ais { get; private set; }

        /// <summary>Decodes <paramref name="epc"/>; a <see cref="VarnelException"/> with the
        /// library's reason when its header names no scheme decoded here or its scheme refuses
        /// it.</summary>
        public static EpcIdentity Decode(byte[] epc)
        {
            int result;
            EpcIdentity identity = Decode(epc, out result);
            if (identity == null) throw new VarnelException(result, "VarnelDecodeEpc");
            return identity;
        }

        /// <summary>As <see cref="Decode(byte[])"/>, null instead of an exception.</summary>
        public static EpcIdentity TryDecode(byte[] epc)
        {
            int result;
            return Decode(epc, out result);
        }

        private static unsafe EpcIdentity Decode(byte[] epc, out int result)
        {
            if (epc == null) throw new ArgumentNullException("epc");
            var raw = new VarnelEpcIdentity();
            raw.size = (uint)sizeof(VarnelEpcIdentity);
            fixed (byte* bytes = epc.Length == 0 ? new byte[1] : epc)
            {
                result = Native.VarnelDecodeEpc(bytes, epc.Length, &raw);
            }
            // A '+' EPC whose texts outgrow their fields still has every AI.
            bool plus = raw.scheme >= (int)VarnelEpcScheme.VARNEL_EPC_CPI_PLUS &&
                        raw.scheme <= (int)VarnelEpcScheme.VARNEL_EPC_DSGTIN_PLUS;
            if (result != 0 && !(plus && result == (int)VarnelIdentityResult.VARNEL_BUFFER_TOO_SMALL)) return null;
            result = 0;
            var ais = new List<KeyValuePair<string, string>>();
            VarnelAiValue* list = &raw.ais0;
            for (int i = 0; i < Math.Min(raw.aiCount, 32); ++i)
                ais.Add(new KeyValuePair<string, string>(Text.FromUtf8(list[i].ai, 8), Text.FromUtf8(list[i].value, 96)));
            return new EpcIdentity
            {
                DataToggle = raw.dataToggle,
                Ais = ais.AsReadOnly(),
                Scheme = (VarnelEpcScheme)raw.scheme,
                SchemeName = Text.FromUtf8(raw.schemeName, 12),
                Bits = raw.bits,
                Filter = raw.filter,
                Partition = raw.partition,
                CompanyPrefix = Text.FromUtf8(raw.companyPrefix, 16),
                Reference = Text.FromUtf8(raw.reference, 40),
                Serial = Text.FromUtf8(raw.serial, 40),
                Gs1Key = Text.FromUtf8(raw.gs1Key, 40),
                ElementString = Text.FromUtf8(raw.elementString, 128),
                Uri = Text.FromUtf8(raw.uri, 256),
                TagUri = Text.FromUtf8(raw.tagUri, 256),
                DigitalLink = Text.FromUtf8(raw.digitalLink, 256),
            };
        }

        /// <summary>The EPC bytes of a tag URI ("urn:epc:tag:sgtin-96:3.0614141.812345.6789") or
        /// raw URI (VarnelEpcFromTagUri): the inverse of <see cref="TagUri"/>.</summary>
        public static unsafe byte[] FromTagUri(string tagUri)
        {
            if (tagUri == null) throw new ArgumentNullException("tagUri");
            byte[] text = Text.ToUtf8(tagUri);
            byte[] epc = new byte[64];
            int count, result;
            fixed (byte* t = text)
            fixed (byte* e = epc)
            {
                result = Native.VarnelEpcFromTagUri(t, e, epc.Length, &count);
            }
            if (result != 0) throw new VarnelException(result, "VarnelEpcFromTagUri");
            byte[] bytes = new byte[count];
            Array.Copy(epc, bytes, count);
            return bytes;
        }

        /// <summary>The pure-identity URI of any EPC: its scheme's, or the raw URI
        /// ("urn:epc:raw:96.x...") when no scheme decoded here takes it.</summary>
        public static unsafe string ToUri(byte[] epc)
        {
            if (epc == null) throw new ArgumentNullException("epc");
            byte* uri = stackalloc byte[512];
            fixed (byte* bytes = epc.Length == 0 ? new byte[1] : epc)
            {
                Native.VarnelEpcToUri(bytes, epc.Length, uri, 512);
            }
            return Text.FromUtf8(uri, 512);
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return Uri;
        }
    }
}
