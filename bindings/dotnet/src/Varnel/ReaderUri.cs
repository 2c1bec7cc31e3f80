using System;

namespace Varnel
{
    /// <summary>How a reader is reached.</summary>
    public enum LinkKind
    {
        /// <summary>TCP (OpenNetPort).</summary>
        Tcp,
        /// <summary>A serial port or device (OpenComPort, OpenComPortByPath).</summary>
        Serial,
        /// <summary>The reader's USB driver (OpenUSBPort).</summary>
        Usb,
    }

    /// <summary>
    /// Where a reader is, in the text the CLI (<c>varnel --reader</c>), the gateway and the
    /// Python package take:
    /// <c>tcp://HOST[:PORT]</c> (a host name, dotted IPv4 or [IPv6]; port 6000 when left out),
    /// <c>serial:///dev/ttyUSB0[?baud=115200]</c>, <c>serial://COM3</c>, <c>COM3</c> and
    /// <c>usb:</c>.
    /// </summary>
    public sealed class ReaderUri
    {
        /// <summary>The TCP port when the location names none.</summary>
        public const int DefaultTcpPort = 6000;
        /// <summary>The baud code when a serial location names none: 5, 57,600 bit/s.</summary>
        public const byte DefaultBaudCode = 5;

        /// <summary>The kind of link.</summary>
        public LinkKind Kind { get; private set; }
        /// <summary>TCP: the host as given, without IPv6 brackets.</summary>
        public string Host { get; private set; }
        /// <summary>TCP: the port.</summary>
        public int Port { get; private set; }
        /// <summary>Serial: the device path, "" when <see cref="ComPort"/> names the port.</summary>
        public string Device { get; private set; }
        /// <summary>Serial: n of COMn, 0 when <see cref="Device"/> names it.</summary>
        public int ComPort { get; private set; }
        /// <summary>Serial: the baud code of the open exports.</summary>
        public byte BaudCode { get; private set; }
        /// <summary>The location in its canonical form, for messages.</summary>
        public string Text { get; private set; }

        private ReaderUri()
        {
            Host = "";
            Device = "";
            Port = DefaultTcpPort;
            BaudCode = DefaultBaudCode;
        }

        /// <inheritdoc/>
        public override string ToString()
        {
            return Text;
        }

        /// <summary>Reads a location; an <see cref="ArgumentException"/> says what is wrong and
        /// what is expected.</summary>
        public static ReaderUri Parse(string text)
        {
            if (text == null) throw new ArgumentNullException("text");
            if (text.StartsWith("tcp://", StringComparison.Ordinal)) return ParseTcp(text.Substring(6), text);
            if (text.StartsWith("serial://", StringComparison.Ordinal)) return ParseSerial(text.Substring(9), text);
            if (text == "usb:" || text == "usb://") return new ReaderUri { Kind = LinkKind.Usb, Text = "usb:" };
            if (ComPortNumber(text) != 0) return ParseSerial(text, text);
            throw new ArgumentException("\"" + text + "\" names no reader: expected tcp://HOST[:PORT], " +
                                        "serial:///dev/ttyUSB0?baud=115200, COM3 or usb:", "text");
        }

        private static long Number(string text, long low, long high, string what)
        {
            long value;
            bool digits = text.Length > 0 && (text[0] == '-' || char.IsDigit(text[0]));
            foreach (char c in text) if (!(char.IsDigit(c) || c == '-')) digits = false;
            if (!digits || !long.TryParse(text, System.Globalization.NumberStyles.AllowLeadingSign,
                                          System.Globalization.CultureInfo.InvariantCulture, out value) ||
                value < low || value > high)
                throw new ArgumentException(what + " must be a number from " + low + " to " + high +
                                            ", not \"" + text + "\"");
            return value;
        }

        private static int ComPortNumber(string text)
        {
            if (text.Length < 4 || !(text.StartsWith("COM", StringComparison.Ordinal) || text.StartsWith("com", StringComparison.Ordinal))) return 0;
            return (int)Number(text.Substring(3), 1, 255, "a COM port number");
        }

        private static ReaderUri ParseTcp(string rest, string text)
        {
            var location = new ReaderUri { Kind = LinkKind.Tcp };
            string portText = "";
            bool portGiven = false;
            if (rest.StartsWith("[", StringComparison.Ordinal))
            {
                int close = rest.IndexOf(']');
                if (close < 0) throw new ArgumentException("\"" + text + "\": an IPv6 address needs its ]");
                location.Host = rest.Substring(1, close - 1);
                string after = rest.Substring(close + 1);
                if (after.Length > 0)
                {
                    if (after[0] != ':') throw new ArgumentException("\"" + text + "\": expected :PORT after ]");
                    portText = after.Substring(1);
                    portGiven = true;
                }
            }
            else
            {
                int colon = rest.LastIndexOf(':');
                if (colon >= 0 && rest.IndexOf(':') != colon)
                    throw new ArgumentException("\"" + text + "\": write an IPv6 address in brackets, tcp://[::1]:6000");
                location.Host = colon >= 0 ? rest.Substring(0, colon) : rest;
                if (colon >= 0)
                {
                    portText = rest.Substring(colon + 1);
                    portGiven = true;
                }
            }
            if (portGiven) location.Port = (int)Number(portText, 1, 65535, "the TCP port");
            if (location.Host.Length == 0 || location.Host.IndexOfAny("/?#@ ".ToCharArray()) >= 0)
                throw new ArgumentException("\"" + text + "\": expected tcp://HOST[:PORT]");
            bool v6 = location.Host.IndexOf(':') >= 0;
            location.Text = "tcp://" + (v6 ? "[" + location.Host + "]" : location.Host) + ":" + location.Port;
            return location;
        }

        private static ReaderUri ParseSerial(string rest, string text)
        {
            var location = new ReaderUri { Kind = LinkKind.Serial };
            string path = rest;
            int query = rest.IndexOf('?');
            if (query >= 0)
            {
                path = rest.Substring(0, query);
                foreach (string parameter in rest.Substring(query + 1).Split('&'))
                {
                    if (parameter.Length == 0) continue;
                    if (parameter.StartsWith("baud=", StringComparison.Ordinal))
                        location.BaudCode = BaudCodeFrom(parameter.Substring(5));
                    else
                        throw new ArgumentException("\"" + text + "\": unknown parameter \"" + parameter + "\" (only baud=)");
                }
            }
            if (path.Length == 0) throw new ArgumentException("\"" + text + "\": expected serial:///dev/ttyUSB0 or serial://COM3");
            location.ComPort = ComPortNumber(path);
            if (location.ComPort == 0) location.Device = path;
            location.Text = "serial://" + path;
            return location;
        }

        /// <summary>The baud code of a speed in bit/s (9600, 19200, 38400, 57600, 115200,
        /// 921600), or a baud code 0 to 7 itself.</summary>
        public static byte BaudCodeFrom(string text)
        {
            long value = Number(text, 0, 921600, "the baud rate");
            switch (value)
            {
                case 9600: return 0;
                case 19200: return 1;
                case 38400: return 2;
                case 57600: return 5;
                case 115200: return 6;
                case 921600: return 7;
                default:
                    if (value <= 7) return (byte)value;
                    throw new ArgumentException("the baud rate must be 9600, 19200, 38400, 57600, 115200, 921600 or a BaudCode 0 to 7, not " + text);
            }
        }
    }
}
