using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Text.RegularExpressions;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Varnel.Tests
{
    // The second layer against varnel-sim over TCP: every call, its errors and exceptions.
    [TestFixture]
    public class ReaderTests
    {
        private Sim field;   // 200 tags, read-only tests
        private const string KnownTags = @"{""tags"": [
            {""epc"": ""3074257BF7194E4000001A85"", ""accessPassword"": ""12345678"", ""killPassword"": ""0BADF00D"", ""antenna"": 2, ""rssi"": 80},
            {""epc"": ""E2000017221101441890ABCD"", ""antenna"": 1, ""rssi"": 60}]}";

        [TestFixtureSetUp]
        public void StartField()
        {
            field = new Sim("--tags", "200");
        }

        [TestFixtureTearDown]
        public void StopField()
        {
            field.Dispose();
        }

        private static Sim KnownField()
        {
            return Sim.WithTags(KnownTags, "--tags-6b", "0", "--tags-gb", "0");
        }

        [Test]
        public void OpenReadsTheReaderInformation()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                Assert.That(reader.Handle, Is.InRange(1, 255));
                Assert.AreEqual(0x00, reader.Address, "the broadcast open learns the reader's address");
                ReaderInfo info = reader.Information();
                Assert.AreEqual("3.1", info.Firmware);
                Assert.AreEqual(0x0C, info.Model);
                CollectionAssert.AreEqual(new[] { 1, 2, 3, 4 }, info.Antennas);
                Assert.AreEqual(10, info.ScanTime);
                Assert.AreEqual(12, info.InformationBytes.Length);
                Assert.AreEqual(field.Uri, reader.Location.Text);
                StringAssert.Contains("handle", reader.ToString());
            }
        }

        [Test]
        public void InventoryReturnsOneRoundsTags()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                IReadOnlyList<Tag> tags = reader.Inventory();
                Assert.AreEqual(200, tags.Count);
                Assert.AreEqual(200, tags.Select(t => t.Epc).Distinct().Count());
                foreach (Tag tag in tags)
                {
                    Assert.That(tag.Epc, Is.StringMatching("^[0-9A-F]{24}$"));
                    Assert.That(tag.Antenna, Is.InRange(1, 4));
                    Assert.AreEqual(1 << (tag.Antenna - 1), tag.AntennaByte);
                    Assert.That(tag.Rssi, Is.InRange(0, 255));
                    Assert.AreEqual(reader.Handle, tag.Handle);
                    Assert.AreEqual(1, tag.Round);
                    Assert.IsNull(tag.TidHex);
                    Assert.AreEqual(12, tag.EpcBytes.Length);
                    Assert.That((DateTime.UtcNow - tag.Time).TotalMinutes, Is.LessThan(1));
                }
            }
        }

        [Test]
        public void InventoryOnOneAntennaWithTidWindow()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                var tags = reader.Inventory(new InventoryOptions { Antennas = new[] { 2 }, TidWords = 6, ScanTime = 5 });
                Assert.That(tags.Count, Is.GreaterThan(0).And.LessThan(200));
                foreach (Tag tag in tags)
                {
                    Assert.AreEqual(2, tag.Antenna);
                    Assert.That(tag.TidHex, Is.StringStarting("E2"));
                    Assert.AreEqual(12, tag.Tid.Length);
                    Assert.AreEqual(24, tag.Epc.Length);
                }
            }
        }

        [Test]
        public void InventoryOptionsAreCheckedAgainstTheLibrarysRanges()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                var error = Assert.Throws<ArgumentOutOfRangeException>(() => reader.Inventory(new InventoryOptions { Session = 7 }));
                StringAssert.Contains("the session is 0 to 3, not 7", error.Message);
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.Inventory(new InventoryOptions { Antennas = new[] { 0 } }));
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.Inventory(new InventoryOptions { Q = 99 }));
                Assert.AreEqual(200, reader.Inventory().Count, "nothing was sent for the refused rounds");
            }
        }

        [Test]
        public void TagsAreRaisedAsAnEvent()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                var seen = new List<string>();
                EventHandler<TagEventArgs> handler = (sender, e) =>
                {
                    Assert.AreSame(reader, sender);
                    seen.Add(e.Tag.Epc);
                };
                reader.TagReported += handler;
                var tags = reader.Inventory();
                CollectionAssert.AreEqual(tags.Select(t => t.Epc).ToList(), seen);
                reader.TagReported -= handler;
                reader.Inventory();
                Assert.AreEqual(200, seen.Count);
            }
        }

        private class HandlerFailure : Exception
        {
            public HandlerFailure(string message) : base(message) { }
        }

        [Test]
        public void AHandlersExceptionIsCaughtCountedAndThrownByTheInventory()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                int calls = 0;
                EventHandler<TagEventArgs> handler = (sender, e) =>
                {
                    calls++;
                    throw new HandlerFailure("from the handler");
                };
                reader.TagReported += handler;
                var error = Assert.Throws<HandlerFailure>(() => reader.Inventory());
                Assert.AreEqual("from the handler", error.Message);
                StringAssert.Contains("ReaderTests", error.StackTrace, "the handler's own stack is kept");
                Assert.AreEqual(1, calls, "the round's later tags are not raised");
                Assert.AreEqual(1, reader.CallbackExceptions);
                reader.TagReported -= handler;
                Assert.AreEqual(200, reader.Inventory().Count, "the connection goes on");
                var task = reader.InventoryAsync();
                Assert.AreEqual(200, task.Result.Count);
                reader.TagReported += handler;
                var aggregate = Assert.Throws<AggregateException>(() => reader.RunInventoryAsync(rounds: 3).Wait());
                Assert.IsInstanceOf<HandlerFailure>(aggregate.InnerException);
                Assert.AreEqual(2, reader.CallbackExceptions);
            }
        }

        [Test]
        public void ACallFromInsideAHandlerIsRefusedBusy()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                reader.TagReported += (sender, e) => reader.Information();
                var busy = Assert.Throws<VarnelException>(() => reader.Inventory());
                Assert.AreEqual((int)VarnelResult.VARNEL_CONNECTION_BUSY, busy.Result);
                Assert.AreEqual("GetReaderInformation", busy.Operation);
            }
        }

        [Test, Timeout(30000)]
        public void DisposeFromInsideAHandler()
        {
            Reader reader = Reader.Open(field.Uri);
            reader.TagReported += (sender, e) => reader.Dispose();
            try
            {
                reader.Inventory();  // the round may end early (disposed) or complete
            }
            catch (ObjectDisposedException)
            {
            }
            Assert.IsTrue(reader.IsDisposed);
            Assert.IsTrue(reader.SafeHandle.IsClosed);
            Assert.Throws<ObjectDisposedException>(() => reader.Inventory());
            using (Reader again = Reader.Open(field.Uri))
                Assert.AreEqual(200, again.Inventory().Count);
        }

        [Test]
        public void TaskBasedInventories()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                Task<IReadOnlyList<Tag>> round = reader.InventoryAsync();
                Assert.IsTrue(round.Wait(10000));
                Assert.AreEqual(200, round.Result.Count);
                long raised = 0;
                reader.TagReported += (s, e) => Interlocked.Increment(ref raised);
                Task<long> run = reader.RunInventoryAsync(rounds: 5);
                Assert.IsTrue(run.Wait(20000));
                Assert.AreEqual(1000, run.Result);
                Assert.AreEqual(1000, Interlocked.Read(ref raised));
                using (var cancellation = new CancellationTokenSource())
                {
                    Task<long> endless = reader.RunInventoryAsync(cancellation: cancellation.Token);
                    Thread.Sleep(200);
                    cancellation.Cancel();
                    Assert.IsTrue(endless.Wait(10000), "cancellation ends the run after its round");
                    Assert.That(endless.Result % 200, Is.EqualTo(0));
                }
                var cancelled = new CancellationTokenSource();
                cancelled.Cancel();
                var aggregate = Assert.Throws<AggregateException>(() => reader.InventoryAsync(null, cancelled.Token).Wait());
                Assert.IsInstanceOf<TaskCanceledException>(aggregate.InnerException);
            }
        }

        [Test]
        public void TagMemoryReadWriteLockKill()
        {
            using (Sim known = KnownField())
            using (Reader reader = Reader.Open(known.Uri))
            {
                byte[] sgtin = Hex.Bytes("3074257BF7194E4000001A85");
                byte[] other = Hex.Bytes("E2000017221101441890ABCD");
                byte[] tid = reader.Read(Bank.Tid, 0, 2, sgtin);
                Assert.AreEqual(0xE2, tid[0]);
                byte[] epcBank = reader.Read(Bank.Epc, 2, 6, "3074257BF7194E4000001A85");
                CollectionAssert.AreEqual(sgtin, epcBank);
                reader.Write(Bank.User, 0, new byte[] { 0xCA, 0xFE, 0xBE, 0xEF }, other);
                CollectionAssert.AreEqual(new byte[] { 0xCA, 0xFE, 0xBE, 0xEF }, reader.Read(Bank.User, 0, 2, other));
                // The first tag has an access password: a wrong one is refused by its code.
                var wrong = Assert.Throws<TagException>(() => reader.Write(Bank.User, 0, new byte[] { 1, 2 }, sgtin, 0x11111111));
                Assert.AreEqual(0x0A, wrong.ErrorCode);
                Assert.AreEqual(0xFC, wrong.Result);
                StringAssert.Contains("WriteData_G2", wrong.Message);
                Assert.AreEqual(TagException.TagErrorText(0x0A), wrong.ErrorText);
                reader.Write(Bank.User, 0, new byte[] { 1, 2 }, sgtin, 0x12345678);
                CollectionAssert.AreEqual(new byte[] { 1, 2 }, reader.Read(Bank.User, 0, 1, sgtin, 0x12345678));
                // Past the end of the bank.
                var overrun = Assert.Throws<TagException>(() => reader.Read(Bank.User, 200, 8, other));
                Assert.AreEqual((int)VarnelTagError.VARNEL_TAG_ERROR_MEMORY_OVERRUN, overrun.ErrorCode);
                // Lock the user bank of the second tag (access password 0: secured at once).
                reader.Lock(LockTarget.User, LockAction.PermanentlyLocked, other);
                var locked = Assert.Throws<TagException>(() => reader.Write(Bank.User, 0, new byte[] { 9, 9 }, other));
                Assert.AreEqual((int)VarnelTagError.VARNEL_TAG_ERROR_MEMORY_LOCKED, locked.ErrorCode);
                // No tag with that EPC: the reader's "no tag answered".
                var none = Assert.Throws<VarnelException>(() => reader.Read(Bank.Tid, 0, 2, "0102030405060708090A0B0C"));
                Assert.AreEqual(0xFB, none.Result);
                Assert.IsNotInstanceOf<TagException>(none);
                // Kill: refused without confirm, without a kill password (code 0), then done.
                Assert.Throws<ArgumentException>(() => reader.Kill(0x0BADF00D, sgtin));
                var noKill = Assert.Throws<TagException>(() => reader.Kill(0, other, confirm: true));
                Assert.AreEqual((int)VarnelTagError.VARNEL_TAG_ERROR_OTHER, noKill.ErrorCode);
                reader.Kill(0x0BADF00D, sgtin, confirm: true);
                var left = reader.Inventory();
                CollectionAssert.AreEqual(new[] { "E2000017221101441890ABCD" }, left.Select(t => t.Epc).ToArray());
                // The only tag left in the field gets a new EPC.
                reader.WriteEpc(Hex.Bytes("112233445566778899AABBCC"));
                Assert.AreEqual("112233445566778899AABBCC", reader.Inventory().Single().Epc);
                Assert.Throws<ArgumentException>(() => reader.Read(Bank.User, 0, 1, new byte[] { 1, 2, 3 }));
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.Read(Bank.User, 0, 0, other));
                Assert.Throws<ArgumentException>(() => reader.Write(Bank.User, 0, new byte[] { 1 }, other));
            }
        }

        [Test]
        public void EncodeATagAndDecodeItsTid()
        {
            using (var sim = new Sim("--tags", "1", "--tags-6b", "0", "--tags-gb", "0"))
            using (Reader reader = Reader.Open(sim.Uri))
            {
                Tag only = reader.Inventory(new InventoryOptions { TidWords = 6 }).Single();
                TidInfo tid = TidInfo.Decode(only.Tid);
                Assert.AreEqual(0xE2, tid.AllocationClass);
                Assert.AreEqual(1, tid.MaskDesignerId);
                Assert.AreEqual(0x105, tid.TagModelNumber);
                Assert.IsTrue(tid.Xtid);
                Assert.AreEqual(0x2000, tid.XtidHeader);
                Assert.AreEqual(48, tid.SerialBits);
                Assert.AreEqual(12, tid.Serial.Length);
                Assert.IsNotNull(tid.Maker);
                Assert.Throws<VarnelException>(() => TidInfo.Decode(new byte[] { 0xE2 }));

                byte[] sgtin = EpcIdentity.FromTagUri("urn:epc:tag:sgtin-96:3.0614141.812345.6789");
                EncodeReport report = reader.EncodeTag(sgtin);
                Assert.IsTrue(report.Succeeded, report.Outcome.ToString());
                Assert.AreEqual(VarnelEncodeOutcome.VARNEL_ENCODE_VERIFIED, report.Outcome);
                Assert.AreEqual(0, report.Result);
                Assert.That(report.Attempts, Is.GreaterThanOrEqualTo(1));
                Assert.AreEqual(1, report.TagsSeen);
                CollectionAssert.AreEqual(sgtin, report.ReadBack);
                CollectionAssert.AreEqual(only.EpcBytes, report.OldEpc);
                Assert.AreEqual(12, report.Tid.Length);
                Assert.AreEqual(0, report.FailedResult);
                Assert.AreEqual(-1, report.TagError);
                Assert.AreEqual("urn:epc:id:sgtin:0614141.812345.6789", reader.Inventory().Single().Identity.Uri);
                // By its TID, then a TID no tag has: no tag, not written.
                Assert.IsTrue(reader.EncodeTag(only.EpcBytes, report.Tid).Succeeded);
                EncodeReport none = reader.EncodeTag(sgtin, Hex.Bytes("E2801105200000000000AAAA"));
                Assert.IsFalse(none.Succeeded);
                Assert.AreEqual(VarnelEncodeOutcome.VARNEL_ENCODE_NO_TAG, none.Outcome);
                Assert.Throws<VarnelException>(() => reader.EncodeTag(new byte[] { 1 }));
            }
        }

        [Test]
        public void TagsCarryTheirGs1Identity()
        {
            using (Sim known = KnownField())
            using (Reader reader = Reader.Open(known.Uri))
            {
                var tags = reader.Inventory().ToDictionary(t => t.Epc);
                Tag sgtin = tags["3074257BF7194E4000001A85"];
                Assert.AreEqual(2, sgtin.Antenna);
                Assert.That(sgtin.Rssi, Is.InRange(70, 90), "the tag file's RSSI, with the reader's jitter");
                Assert.IsNotNull(sgtin.Identity);
                Assert.AreEqual(VarnelEpcScheme.VARNEL_EPC_SGTIN_96, sgtin.Identity.Scheme);
                Assert.AreEqual("urn:epc:id:sgtin:0614141.812345.6789", sgtin.Identity.Uri);
                Assert.AreEqual("urn:epc:tag:sgtin-96:3.0614141.812345.6789", sgtin.Identity.TagUri);
                Assert.AreEqual("80614141123458", sgtin.Identity.Gs1Key);
                Assert.AreEqual("(01)80614141123458(21)6789", sgtin.Identity.ElementString);
                Assert.AreEqual("sgtin-96", sgtin.Identity.SchemeName);
                Assert.AreEqual(3, sgtin.Identity.Filter);
                Assert.IsNull(tags["E2000017221101441890ABCD"].Identity);
                CollectionAssert.AreEqual(sgtin.EpcBytes, EpcIdentity.FromTagUri(sgtin.Identity.TagUri));
                StringAssert.StartsWith("urn:epc:raw:96.", EpcIdentity.ToUri(tags["E2000017221101441890ABCD"].EpcBytes));
                var refused = Assert.Throws<VarnelException>(() => EpcIdentity.Decode(new byte[] { 0x30, 0x74 }));
                Assert.AreEqual((int)VarnelIdentityResult.VARNEL_IDENTITY_BAD_LENGTH, refused.Result);
                Assert.Throws<VarnelException>(() => EpcIdentity.FromTagUri("urn:epc:nothing"));
            }
        }

        [Test]
        public void SettingsWithTheLibrarysRanges()
        {
            using (Sim sim = new Sim("--tags", "5"))
            using (Reader reader = Reader.Open(sim.Uri))
            {
                SettingRange power = Settings.Range(VarnelSetting.VARNEL_SETTING_POWER);
                Assert.That(power.Low, Is.LessThanOrEqualTo(20));
                Assert.That(power.High, Is.GreaterThanOrEqualTo(20));
                reader.Power = 20;
                Assert.AreEqual(20, reader.Power);
                var error = Assert.Throws<ArgumentOutOfRangeException>(() => reader.Power = power.High + 1);
                StringAssert.Contains(power.Name + " is " + power.Low + " to " + power.High + ", not " + (power.High + 1), error.Message);
                Assert.AreEqual(20, reader.Power);
                reader.ScanTime = 5;
                Assert.AreEqual(5, reader.ScanTime);
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.ScanTime = 0);
                Assert.AreEqual("the session", Settings.Range(VarnelSetting.VARNEL_SETTING_SESSION).Name);
                Assert.AreEqual(0, Settings.Range(VarnelSetting.VARNEL_SETTING_SESSION).Low);
                Assert.AreEqual(3, Settings.Range(VarnelSetting.VARNEL_SETTING_SESSION).High);
                Assert.Throws<ArgumentException>(() => Settings.Range((VarnelSetting)99));
                byte[] region = reader.Region;
                Assert.AreEqual(3, region.Length);
                reader.Region = new byte[] { region[0], region[1] };
                var clock = new DateTime(2031, 5, 6, 7, 8, 9);
                reader.Clock = clock;
                Assert.That((reader.Clock - clock).TotalSeconds, Is.InRange(0, 5));
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.Clock = new DateTime(1999, 1, 1));
                byte[] powers = reader.AntennaPower;
                Assert.That(powers.Length, Is.GreaterThan(0));
                reader.AntennaPower = powers;
                reader.SetAddress(3);
                Assert.AreEqual(3, reader.Address);
                Assert.AreEqual(3, reader.Information().Address);
                Assert.Throws<ArgumentOutOfRangeException>(() => reader.SetAddress(300));
                Assert.IsNotNull(reader.Raw(0x01, new byte[] { 1, 2 }), "a pass-through command");
                Assert.Throws<ArgumentException>(() => reader.Raw(0x01, new byte[251]));
                int result = reader.Invoke((address, handle) => { unsafe { byte delay; return Native.GetRevDelay((byte*)address, &delay, handle); } });
                Assert.AreEqual(0, result, "the raw layer on the reader's connection");
            }
        }

        [Test]
        public void LinkStatisticsCountTheExchanges()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                LinkStatistics before = reader.Statistics();
                reader.Information();
                LinkStatistics after = reader.Statistics();
                Assert.AreEqual(before.FramesSent + 2, after.FramesSent);
                Assert.That(after.FramesReceived, Is.GreaterThanOrEqualTo(before.FramesReceived + 2));
                Assert.That(after.BytesSent, Is.GreaterThan(before.BytesSent));
                Assert.IsFalse(after.LinkDead);
                Assert.AreEqual(0, after.CallFramesDropped);
                Assert.AreEqual("", after.LastErrorText);
            }
        }

        [Test]
        public void TraceAndCapture()
        {
            using (Sim second = new Sim("--tags", "1"))
            using (Reader reader = Reader.Open(field.Uri))
            using (Reader other = Reader.Open(second.Uri))
            {
                var mine = new List<TraceRecord>();
                var all = new List<TraceRecord>();
                string path = Path.Combine(Path.GetTempPath(), "varnel-dotnet-" + Guid.NewGuid().ToString("N") + ".pcapng");
                try
                {
                    using (reader.Trace(r => { lock (mine) mine.Add(r); }))
                    using (Trace.Subscribe(r => { lock (all) all.Add(r); }))
                    using (Capture capture = reader.StartCapture(path))
                    {
                        reader.Information();
                        other.Information();
                        CaptureStatistics running = capture.Statistics();
                        Assert.That(running.PacketsWritten, Is.GreaterThanOrEqualTo(4));
                        CaptureStatistics stopped = capture.Stop();
                        Assert.AreEqual(0, stopped.PacketsLost);
                        Assert.AreEqual((ulong)new FileInfo(path).Length, stopped.BytesWritten);
                        Assert.Throws<ObjectDisposedException>(() => capture.Statistics());
                    }
                    Assert.That(mine.Count, Is.GreaterThanOrEqualTo(4));
                    Assert.IsTrue(mine.All(r => r.Handle == reader.Handle));
                    Assert.AreEqual(VarnelTraceKind.VARNEL_TRACE_FRAME_SENT, mine[0].Kind);
                    Assert.AreEqual(0x21, mine[0].Bytes[2], "GetReaderInformation's command code");
                    Assert.IsTrue(all.Any(r => r.Handle == other.Handle));
                    int count = mine.Count;
                    reader.Information();
                    Assert.AreEqual(count, mine.Count, "no records after the subscription ended");
                    // A handler's exception: counted and thrown by the call that was traced.
                    using (TraceSubscription failing = reader.Trace(r => { throw new InvalidOperationException("trace handler"); }))
                    {
                        var error = Assert.Throws<InvalidOperationException>(() => reader.Information());
                        Assert.AreEqual("trace handler", error.Message);
                        Assert.That(failing.Exceptions, Is.GreaterThanOrEqualTo(1));
                    }
                    Assert.AreEqual(3, reader.Information().Antennas.Length - 1);
                }
                finally
                {
                    File.Delete(path);
                }
            }
        }

        [Test, Timeout(30000)]
        public void SubscriptionsChangeFromInsideAHandler()
        {
            using (Reader reader = Reader.Open(field.Uri))
            {
                int first = 0, second = 0;
                TraceSubscription later = null;
                TraceSubscription self = null;
                self = reader.Trace(r =>
                {
                    if (first++ > 0) return;
                    self.Dispose();                                   // ends itself
                    later = reader.Trace(x => Interlocked.Increment(ref second));  // and starts another
                });
                reader.Information();
                Assert.AreEqual(1, first, "the handler ended its own subscription");
                reader.Information();
                Assert.That(second, Is.GreaterThan(0));
                later.Dispose();
                int seen = second;
                reader.Information();
                Assert.AreEqual(seen, second);
            }
        }

        [Test]
        public void OpenFailuresCarryTheirCause()
        {
            var refused = Assert.Throws<OpenException>(() => Reader.Open("tcp://127.0.0.1:1"));
            Assert.AreEqual(VarnelOpenCause.VARNEL_OPEN_REFUSED, refused.Cause);
            Assert.AreEqual((int)VarnelResult.VARNEL_COMM_ERROR, refused.Result);
            Assert.That(refused.OsError, Is.Not.EqualTo(0));
            StringAssert.Contains("tcp://127.0.0.1:1", refused.Message);
            Assert.IsInstanceOf<VarnelException>(refused);
            var unresolved = Assert.Throws<OpenException>(() => Reader.Open("tcp://no-such-host.invalid:6000"));
            Assert.AreEqual(VarnelOpenCause.VARNEL_OPEN_NAME_NOT_RESOLVED, unresolved.Cause);
            var device = Assert.Throws<OpenException>(() => Reader.Open("serial:///dev/no-such-device"));
            Assert.AreEqual(VarnelOpenCause.VARNEL_OPEN_LINK_FAILED, device.Cause);
            Assert.Throws<ArgumentException>(() => Reader.Open("http://example"));
            // No USB reader on this machine: the open fails with the library's account of it.
            var usb = Assert.Catch<VarnelException>(() => Reader.Open("usb:"));
            StringAssert.Contains("usb:", usb.Message);
            // COM9 is /dev/ttyS8 on Linux: no reader answers there, if it exists at all.
            Assert.Catch<VarnelException>(() => Reader.Open("COM9"));
        }

        [Test]
        public void ADeadLinkIsACommError()
        {
            using (var sim = new Sim("--tags", "3"))
            using (Reader reader = Reader.Open(sim.Uri))
            {
                Assert.AreEqual(3, reader.Inventory().Count);
                sim.Dispose();
                var error = Assert.Throws<VarnelException>(() => reader.Information());
                Assert.AreEqual((int)VarnelResult.VARNEL_COMM_ERROR, error.Result);
                Assert.IsTrue(error.Is(VarnelResult.VARNEL_COMM_ERROR));
                Assert.IsTrue(reader.Statistics().LinkDead);
            }
        }

        [Test]
        public void ADisposedReaderThrowsObjectDisposed()
        {
            Reader reader = Reader.Open(field.Uri);
            int handle = reader.Handle;
            reader.Dispose();
            reader.Dispose();
            Assert.IsTrue(reader.IsDisposed);
            Assert.IsTrue(reader.SafeHandle.IsClosed);
            Assert.Throws<ObjectDisposedException>(() => reader.Inventory());
            Assert.Throws<ObjectDisposedException>(() => reader.Information());
            Assert.Throws<ObjectDisposedException>(() => { int p = reader.Power; });
            Assert.Throws<ObjectDisposedException>(() => reader.Statistics());
            Assert.Throws<ObjectDisposedException>(() => reader.Trace(r => { }));
            var aggregate = Assert.Throws<AggregateException>(() => reader.InventoryAsync().Wait());
            Assert.IsInstanceOf<ObjectDisposedException>(aggregate.InnerException);
            unsafe
            {
                var stats = new VarnelLinkStatistics();
                stats.size = (uint)sizeof(VarnelLinkStatistics);
                Assert.AreEqual((int)VarnelResult.VARNEL_INVALID_HANDLE, Native.GetLinkStatistics(handle, &stats), "the connection is closed");
            }
        }

        [Test]
        public void OpeningTheSameTcpLocationReplacesTheReader()
        {
            Reader first = Reader.Open(field.Uri);
            using (Reader second = Reader.Open(field.Uri))
            {
                Assert.IsTrue(first.IsDisposed);
                Assert.Throws<ObjectDisposedException>(() => first.Information());
                Assert.AreEqual(200, second.Inventory().Count);
            }
        }

        [Test]
        public void ReaderUris()
        {
            ReaderUri tcp = ReaderUri.Parse("tcp://reader.local");
            Assert.AreEqual(LinkKind.Tcp, tcp.Kind);
            Assert.AreEqual(6000, tcp.Port);
            Assert.AreEqual("tcp://reader.local:6000", tcp.Text);
            ReaderUri v6 = ReaderUri.Parse("tcp://[::1]:7000");
            Assert.AreEqual("::1", v6.Host);
            Assert.AreEqual("tcp://[::1]:7000", v6.Text);
            ReaderUri serial = ReaderUri.Parse("serial:///dev/ttyUSB0?baud=115200");
            Assert.AreEqual("/dev/ttyUSB0", serial.Device);
            Assert.AreEqual(6, serial.BaudCode);
            Assert.AreEqual(5, ReaderUri.Parse("serial:///dev/ttyS0").BaudCode);
            Assert.AreEqual(3, ReaderUri.Parse("COM3").ComPort);
            Assert.AreEqual(12, ReaderUri.Parse("serial://COM12").ComPort);
            Assert.AreEqual(LinkKind.Usb, ReaderUri.Parse("usb:").Kind);
            foreach (string bad in new[] { "tcp://", "tcp://::1", "tcp://host:0", "tcp://host:x", "serial://", "serial:///dev/x?speed=1", "COM0", "ftp://x", "serial:///dev/x?baud=12345" })
                Assert.Throws<ArgumentException>(() => ReaderUri.Parse(bad), bad);
            var message = Assert.Throws<ArgumentException>(() => ReaderUri.Parse("nothing"));
            StringAssert.Contains("expected tcp://HOST[:PORT]", message.Message);
        }

        [Test]
        public void ResultTexts()
        {
            var error = new VarnelException((int)VarnelResult.VARNEL_CRC_ERROR, "SomeExport");
            StringAssert.StartsWith("SomeExport: ", error.Message);
            StringAssert.EndsWith("(0x31)", error.Message);
            Assert.IsNotEmpty(error.Text);
            Assert.AreEqual("SomeExport", error.Operation);
            StringAssert.EndsWith("(-1)", new VarnelException(-1, "StopImmediately").Message);
            Assert.AreNotEqual(TagException.TagErrorText(3), TagException.TagErrorText(4));
        }
    }
}
