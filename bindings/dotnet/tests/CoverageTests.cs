using System;
using System.IO;
using System.Linq;
using System.Reflection;
using NUnit.Framework;

namespace Varnel.Tests
{
    [TestFixture]
    public class CoverageTests
    {
        // Every public member of the second layer is named by a test of this folder (most of
        // them in the tests of their behaviour, the rest in TheRestOfTheSecondLayer): a member
        // added without a test fails here.
        [Test]
        public void EveryLayerTwoMemberIsExercised()
        {
            string tests = string.Join("\n", Directory.GetFiles(Path.Combine(Sim.SourceDir, "bindings/dotnet/tests"), "*.cs")
                                                  .Select(File.ReadAllText));
            var missing = typeof(Reader).Assembly.GetExportedTypes()
                .Where(t => t != typeof(Native) && !t.IsEnum && !typeof(Delegate).IsAssignableFrom(t) && !t.IsValueType)
                .SelectMany(t => t.GetMembers(BindingFlags.Public | BindingFlags.Instance | BindingFlags.Static | BindingFlags.DeclaredOnly)
                                  .Where(m => !(m is MethodInfo) || !((MethodInfo)m).IsSpecialName)
                                  .Where(m => !(m is ConstructorInfo))
                                  .Where(m => !(t.IsSubclassOf(typeof(Exception)) && m.Name == "GetObjectData"))
                                  .Select(m => t.Name + "." + m.Name))
                .Distinct()
                .Where(name => !System.Text.RegularExpressions.Regex.IsMatch(tests, @"\b" + name.Split('.')[1] + @"\b"))
                .ToList();
            Assert.IsEmpty(missing, "members no test uses: " + string.Join(", ", missing));
        }

        [Test]
        public void TheRestOfTheSecondLayer()
        {
            using (var sim = new Sim("--tags", "4"))
            using (Reader reader = Reader.Open(ReaderUri.Parse(sim.Uri), Reader.BroadcastAddress))
            {
                var options = new InventoryOptions { Q = 3, Session = 1, Target = 0, TidWords = 2, TidAddress = 0, ScanTime = 5 };
                Assert.AreEqual(4, reader.Inventory(options).Count);
                Assert.AreEqual(4, reader.Inventory(options).Count(t => t.TidHex.Length == 8));
                Assert.AreNotEqual(VarnelException.ResultText(0xFB), VarnelException.ResultText(0xFC));
            {
                Assert.AreEqual(reader.Handle, reader.SafeHandle.Value);
                Assert.IsFalse(reader.SafeHandle.IsInvalid);
                ReaderInfo info = reader.Information();
                Assert.AreEqual(0x0F, info.Protocols);
                Assert.AreEqual(2, info.Region.Length);
                Assert.That(info.Band, Is.InRange(0, 15));
                Assert.That(info.Power, Is.GreaterThan(0));
                Assert.AreEqual(sim.Uri, info.Reader);
                Assert.IsTrue(info.ModuleVersion == null || info.ModuleVersion.Length == 2);
                Tag tag = reader.Inventory()[0];
                reader.Write(Bank.User, 1, new byte[] { 0xAB, 0xCD }, tag.Epc);
                CollectionAssert.AreEqual(new byte[] { 0xAB, 0xCD }, reader.Read(Bank.User, 1, 1, tag.Epc));
                StringAssert.Contains(tag.Epc, tag.ToString());
                LinkStatistics stats = reader.Statistics();
                Assert.AreEqual(0, stats.LastOsError);
                Assert.AreEqual(0, stats.FramesDroppedCrc + stats.NoiseBytesSkipped + stats.ReceivesTimedOut + stats.FramesRefused + stats.BytesOverflowed + stats.CallNoiseBytes);
                Assert.That(stats.BytesReceived, Is.GreaterThan(0));
                string path = Path.Combine(Path.GetTempPath(), "varnel-dotnet-all-" + Guid.NewGuid().ToString("N") + ".pcapng");
                try
                {
                    using (Capture capture = Capture.Start(path, 0, 4096))
                    {
                        Assert.AreEqual(path, capture.Path);
                        for (int i = 0; i < 20; i++) reader.Information();
                        CaptureStatistics bounded = capture.Statistics();
                        Assert.IsTrue(bounded.BoundReached);
                        Assert.That(bounded.PacketsLost, Is.GreaterThan(0));
                        Assert.That(bounded.BytesWritten, Is.LessThanOrEqualTo(4096));
                        Assert.AreEqual(0, bounded.LastOsError);
                    }
                }
                finally
                {
                    File.Delete(path);
                }
                Assert.Throws<VarnelException>(() => Capture.Start("/nonexistent-directory/x.pcapng"));
                long before = Trace.HandlerExceptions;
                using (Trace.Subscribe(r => { throw new FormatException("any trace handler"); }, reader.Handle))
                    Assert.Throws<FormatException>(() => reader.Information());
                Assert.That(Trace.HandlerExceptions, Is.GreaterThan(before));
                var record = (TraceRecord)null;
                using (reader.Trace(r => record = record ?? r))
                    reader.Information();
                Assert.IsFalse(record.Masked);
                Assert.AreEqual(VarnelDropReason.VARNEL_DROP_NONE, record.DropReason);
                Assert.That(record.TimeMicroseconds, Is.GreaterThan(0));
                StringAssert.Contains("FRAME_SENT", record.ToString());
            }
            }
            Assert.AreEqual(Environment.OSVersion.Platform == PlatformID.Unix ? "libvarnel.so.1" : "Varnel.dll", Library.FileName);
            StringAssert.StartsWith("linux-", Library.RuntimeIdentifier);
            Library.Initialize();
            Library.Load();
            var range = Settings.Range(VarnelSetting.VARNEL_SETTING_Q);
            Assert.IsTrue(range.Contains(range.High) && !range.Contains(range.High + 1));
            Assert.AreEqual(VarnelSetting.VARNEL_SETTING_Q, range.Setting);
            StringAssert.StartsWith(range.Name + " is ", range.ToString());
            Assert.AreEqual(2, Settings.Check(VarnelSetting.VARNEL_SETTING_SESSION, 2));
            Assert.AreEqual(5, ReaderUri.BaudCodeFrom("57600"));
            Assert.AreEqual("tcp://h:1", ReaderUri.Parse("tcp://h:1").ToString());
            Assert.AreEqual(ReaderUri.DefaultTcpPort, ReaderUri.Parse("tcp://h").Port);
            Assert.AreEqual(ReaderUri.DefaultBaudCode, ReaderUri.Parse("COM1").BaudCode);
            var identity = EpcIdentity.Decode(Hex.Bytes("3074257BF7194E4000001A85"));
            Assert.AreEqual(96, identity.Bits);
            Assert.AreEqual("0614141", identity.CompanyPrefix);
            Assert.AreEqual("812345", identity.Reference);
            Assert.AreEqual("6789", identity.Serial);
            Assert.That(identity.Partition, Is.InRange(0, 6));
            Assert.AreEqual("https://id.gs1.org/01/80614141123458/21/6789", identity.DigitalLink);
            Assert.AreEqual(identity.Uri, identity.ToString());
            Assert.IsNull(EpcIdentity.TryDecode(new byte[] { 0xFF }));
            Assert.AreEqual(-1, identity.DataToggle);
            Assert.AreEqual(0, identity.Ais.Count);
            // A '+' EPC: its AIs in their order, the appended ones after the scheme's own.
            var plus = EpcIdentity.Decode(Hex.Bytes("F7B0950600013435246ABC12317362110642CE4FB000"));
            Assert.AreEqual(1, plus.DataToggle);
            CollectionAssert.AreEqual(new[] { "01", "21", "17", "10" }, plus.Ais.Select(a => a.Key).ToArray());
            Assert.AreEqual("LOT7", plus.Ais[3].Value);
            Assert.AreEqual("(01)09506000134352(21)abc123(17)270101(10)LOT7", plus.ElementString);
        }
    }
}
