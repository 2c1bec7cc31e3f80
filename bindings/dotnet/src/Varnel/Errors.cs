using System;

namespace Varnel
{
    /// <summary>
    /// A call to the library or the reader failed. <see cref="Result"/> is the library's result
    /// (a <see cref="VarnelResult"/>) or the reader's Status byte, <see cref="Text"/> the
    /// library's sentence for it (VarnelResultText) and <see cref="Operation"/> the export
    /// that failed, for example "ReadData_G2".
    /// </summary>
    [Serializable]
    public class VarnelException : Exception
    {
        /// <summary>The library's result or the reader's Status byte.</summary>
        public int Result { get; }

        /// <summary>The library's sentence for <see cref="Result"/>.</summary>
        public string Text { get; }

        /// <summary>The export that failed, "" when none.</summary>
        public string Operation { get; }

        /// <summary>A failed result of <paramref name="operation"/>, with the library's text.</summary>
        public VarnelException(int result, string operation)
            : this(result, ResultText(result), operation)
        {
        }

        /// <summary>A failed result with a text of the caller's.</summary>
        public VarnelException(int result, string text, string operation)
            : base(Compose(result, text, operation))
        {
            Result = result;
            Text = text;
            Operation = operation ?? "";
        }

        /// <summary>True when <see cref="Result"/> is <paramref name="result"/>.</summary>
        public bool Is(VarnelResult result)
        {
            return Result == (int)result;
        }

        /// <summary>The library's sentence for a result or Status byte (VarnelResultText).</summary>
        public static string ResultText(int result)
        {
            unsafe { return Varnel.Text.FromUtf8(Native.VarnelResultText(result)); }
        }

        private static string Compose(int result, string text, string operation)
        {
            string where = string.IsNullOrEmpty(operation) ? "" : operation + ": ";
            return result >= 0 ? string.Format("{0}{1} (0x{2:X2})", where, text, result & 0xFF)
                               : string.Format("{0}{1} ({2})", where, text, result);
        }
    }

    /// <summary>
    /// The tag answered with an error (reader Status 0xFC, VARNEL_STATUS_TAG_ERROR):
    /// <see cref="ErrorCode"/> is the tag's error code (a <see cref="VarnelTagError"/> or a code
    /// of the reader's own), <see cref="ErrorText"/> the library's sentence for it.
    /// </summary>
    [Serializable]
    public class TagException : VarnelException
    {
        /// <summary>The tag's error code.</summary>
        public int ErrorCode { get; }

        /// <summary>The library's sentence for the error code (VarnelTagErrorText).</summary>
        public string ErrorText { get; }

        /// <summary>A TagError answer with the tag's error code.</summary>
        public TagException(int errorCode, string operation)
            : base((int)VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR,
                   ResultText((int)VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR) + ": " + TagErrorText(errorCode), operation)
        {
            ErrorCode = errorCode;
            ErrorText = TagErrorText(errorCode);
        }

        /// <summary>The library's sentence for a tag's error code.</summary>
        public static string TagErrorText(int errorCode)
        {
            unsafe { return Varnel.Text.FromUtf8(Native.VarnelTagErrorText(errorCode)); }
        }
    }

    /// <summary>
    /// An open failed: <see cref="Cause"/> says why (the name was not resolved, the host
    /// refused, the connect timed out, the port or device did not open, no reader answered),
    /// <see cref="OsError"/> the system's error number (0 for none); the message is the
    /// library's sentence (VarnelLastOpenFailure), as the CLI prints it.
    /// </summary>
    [Serializable]
    public class OpenException : VarnelException
    {
        /// <summary>Why the open failed.</summary>
        public VarnelOpenCause Cause { get; }

        /// <summary>errno (Windows: the socket or system error) or the resolver's code.</summary>
        public int OsError { get; }

        /// <summary>The reader location that was being opened.</summary>
        public string Location { get; }

        /// <summary>A failed open.</summary>
        public OpenException(int result, VarnelOpenCause cause, int osError, string text, string location)
            : base(result, text, "opening " + location)
        {
            Cause = cause;
            OsError = osError;
            Location = location;
        }
    }

    internal static class Errors
    {
        // The exception for a failed result of operation; errorCode is read for a TagError.
        public static VarnelException For(int result, string operation, int errorCode = -1)
        {
            if (result == (int)VarnelReaderStatus.VARNEL_STATUS_TAG_ERROR && errorCode >= 0)
                return new TagException(errorCode, operation);
            return new VarnelException(result, operation);
        }
    }
}
