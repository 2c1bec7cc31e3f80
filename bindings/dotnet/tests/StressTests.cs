using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Varnel.Tests
{
    // The callback's lifetime under the garbage collector, dispose racing calls, several
    // threads and readers, and the serial path over a pseudo-terminal.
    [TestFixture]
    public class StressTests
    {
        [Test, Timeout(240000)]
        public void TheCallbackSurvivesTheCollectorThroughALongInventory()
        {
            // 600 rounds of scan time 10 (1 s each on the reader's clock: ten minutes of
            // inventory), 200 tags a round, while another thread collects without pause.
            const int rounds = 600, tags = 200;
            using (var sim = new Sim("--tags", tags.ToString()))
            {
                long raised = 0, collections = 0;
                var stop = new ManualResetEventSlim();
                var collector = new Thread(() =>
                {
                    while (!stop.IsSet)
                    {
                        GC.Collect();
                        GC.WaitForPendingFinalizers();
                        var garbage = new byte[1000][];
                        for (int i = 0; i < garbage.Length; i++) garbage[i] = new byte[64];
                        collections++;
                    }
                });
                collector.Start();
                try
                {
                    Task<long> run = StartUnreferencedInventory(sim.Uri, rounds, () => Interlocked.Increment(ref raised));
                    Assert.IsTrue(run.Wait(200000), "the inventory finished");
                    Assert.AreEqual((long)rounds * tags, run.Result);
                    Assert.AreEqual((long)rounds * tags, Interlocked.Read(ref raised));
                }
                finally
                {
                    stop.Set();
                    collector.Join();
                }
                Assert.That(collections, Is.GreaterThan(10));
                Console.WriteLine("{0} collections during {1} rounds", collections, rounds);
            }
        }

        // The only reference to the Reader is the running task's: no local keeps it alive.
        private static Task<long> StartUnreferencedInventory(string uri, int rounds, Action onTag)
        {
            Reader reader = Reader.Open(uri);
            reader.TagReported += (s, e) => onTag();
            return reader.RunInventoryAsync(new InventoryOptions { ScanTime = 10 }, rounds)
                         .ContinueWith(t => { reader.Dispose(); return t.Result; });
        }

        [Test]
        public void AReaderLeftUndisposedIsClosedByTheFinalizer()
        {
            using (var sim = new Sim("--tags", "5"))
            {
                int handle = 0;
                var thread = new Thread(() =>
                {
                    Reader reader = Reader.Open(sim.Uri);
                    Assert.AreEqual(5, reader.Inventory().Count);
                    handle = reader.Handle;
                });
                thread.Start();
                thread.Join();
                int result = 0;
                for (int i = 0; i < 50; i++)
                {
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                    unsafe
                    {
                        var stats = new VarnelLinkStatistics();
                        stats.size = (uint)sizeof(VarnelLinkStatistics);
                        result = Native.GetLinkStatistics(handle, &stats);
                    }
                    if (result == (int)VarnelResult.VARNEL_INVALID_HANDLE) break;
                    Thread.Sleep(20);
                }
                Assert.AreEqual((int)VarnelResult.VARNEL_INVALID_HANDLE, result, "the dropped reader's connection was closed");
            }
        }

        [Test, Timeout(60000)]
        public void DisposeEndsARunningRoundEarly()
        {
            // Answers in chunks of 64 bytes 20 ms apart: a round of 200 tags takes seconds.
            using (var sim = new Sim("--tags", "200", "--chunks", "64", "--chunk-delay", "20"))
            {
                Reader reader = Reader.Open(sim.Uri);
                Task<IReadOnlyList<Tag>> round = reader.InventoryAsync();
                Thread.Sleep(300);
                var watch = Stopwatch.StartNew();
                reader.Dispose();
                var aggregate = Assert.Throws<AggregateException>(() => round.Wait(10000));
                Assert.IsInstanceOf<ObjectDisposedException>(aggregate.InnerException);
                Assert.That(watch.ElapsedMilliseconds, Is.LessThan(1500), "the close ended the round");
                Assert.IsTrue(reader.SafeHandle.IsClosed, "closed when Dispose returned");
                Assert.Throws<ObjectDisposedException>(() => reader.Inventory());
            }
        }

        [Test, Timeout(60000)]
        public void DisposeWaitsForACallInFlight()
        {
            // Every answer comes 300 ms late: the call on the other thread is in flight.
            using (var sim = new Sim("--tags", "5", "--stall", "300"))
            {
                Reader reader = Reader.Open(sim.Uri);
                int handle = reader.Handle;
                Exception seen = null;
                var call = new Thread(() =>
                {
                    try { reader.Information(); }
                    catch (Exception error) { seen = error; }
                });
                call.Start();
                Thread.Sleep(100);
                reader.Dispose();
                Assert.IsTrue(reader.SafeHandle.IsClosed, "closed when Dispose returned");
                unsafe
                {
                    var stats = new VarnelLinkStatistics();
                    stats.size = (uint)sizeof(VarnelLinkStatistics);
                    Assert.AreEqual((int)VarnelResult.VARNEL_INVALID_HANDLE, Native.GetLinkStatistics(handle, &stats));
                }
                Assert.IsTrue(call.Join(10000));
                Assert.IsTrue(seen == null || seen is ObjectDisposedException || seen is VarnelException, seen == null ? "" : seen.ToString());
            }
        }

        [Test, Timeout(120000)]
        public void DisposeRacingCallsOnOtherThreads()
        {
            using (var sim = new Sim("--tags", "50"))
            {
                for (int attempt = 0; attempt < 20; attempt++)
                {
                    Reader reader = Reader.Open(sim.Uri);
                    var unexpected = new List<Exception>();
                    var started = new CountdownEvent(4);
                    var threads = Enumerable.Range(0, 4).Select(n => new Thread(() =>
                    {
                        started.Signal();
                        try
                        {
                            for (int i = 0; ; i++)
                            {
                                if (n % 2 == 0) Assert.AreEqual(50, reader.Inventory().Count);
                                else reader.Information();
                            }
                        }
                        catch (ObjectDisposedException)
                        {
                        }
                        catch (Exception error)
                        {
                            lock (unexpected) unexpected.Add(error);
                        }
                    })).ToList();
                    threads.ForEach(t => t.Start());
                    started.Wait();
                    Thread.Sleep(attempt % 5 * 7);
                    Task<long> run = reader.RunInventoryAsync();
                    reader.Dispose();
                    threads.ForEach(t => Assert.IsTrue(t.Join(10000)));
                    Assert.IsTrue(run.Wait(10000));
                    Assert.IsEmpty(unexpected, string.Join("\n", unexpected));
                }
                using (Reader after = Reader.Open(sim.Uri))
                    Assert.AreEqual(50, after.Inventory().Count, "the simulator and the library go on");
            }
        }

        [Test, Timeout(120000)]
        public void TwoReadersOnTwoThreads()
        {
            using (var sim = new Sim(true, false, 2, "--tags", "50"))
            using (Reader first = Reader.Open(sim.Uris[0]))
            using (Reader second = Reader.Open(sim.Uris[1]))
            {
                Assert.AreNotEqual(first.Handle, second.Handle);
                var counts = new long[2];
                var errors = new List<Exception>();
                var readers = new[] { first, second };
                var threads = Enumerable.Range(0, 2).Select(n => new Thread(() =>
                {
                    try
                    {
                        for (int i = 0; i < 100; i++)
                        {
                            var tags = readers[n].Inventory();
                            Assert.IsTrue(tags.All(t => t.Handle == readers[n].Handle));
                            counts[n] += tags.Count;
                        }
                    }
                    catch (Exception error)
                    {
                        lock (errors) errors.Add(error);
                    }
                })).ToList();
                threads.ForEach(t => t.Start());
                threads.ForEach(t => t.Join());
                Assert.IsEmpty(errors, string.Join("\n", errors));
                CollectionAssert.AreEqual(new[] { 5000L, 5000L }, counts);
            }
        }

        [Test, Timeout(120000)]
        public void OneReaderCalledFromSeveralThreads()
        {
            using (var sim = new Sim("--tags", "30"))
            using (Reader reader = Reader.Open(sim.Uri))
            {
                var errors = new List<Exception>();
                long tags = 0;
                var threads = Enumerable.Range(0, 6).Select(n => new Thread(() =>
                {
                    try
                    {
                        for (int i = 0; i < 40; i++)
                        {
                            switch ((n + i) % 3)
                            {
                                case 0: Interlocked.Add(ref tags, reader.Inventory().Count); break;
                                case 1: Assert.AreEqual("3.1", reader.Information().Firmware); break;
                                default: reader.Statistics(); break;
                            }
                        }
                    }
                    catch (Exception error)
                    {
                        lock (errors) errors.Add(error);
                    }
                })).ToList();
                threads.ForEach(t => t.Start());
                threads.ForEach(t => t.Join());
                Assert.IsEmpty(errors, string.Join("\n", errors));
                Assert.AreEqual(0, tags % 30);
                Assert.That(tags, Is.GreaterThan(0));
            }
        }

        [Test, Timeout(120000)]
        public void SerialOverAPseudoTerminal()
        {
            using (var sim = new Sim(false, true, 1, "--tags", "20"))
            using (Reader reader = Reader.Open(sim.Ptys[0]))
            {
                Assert.AreEqual(LinkKind.Serial, reader.Location.Kind);
                Assert.AreEqual("3.1", reader.Information().Firmware);
                var tags = reader.Inventory();
                Assert.AreEqual(20, tags.Count);
                byte[] tid = reader.Read(Bank.Tid, 0, 2, tags[0].EpcBytes);
                Assert.AreEqual(0xE2, tid[0]);
                Assert.That(reader.Statistics().FramesSent, Is.GreaterThan(0));
            }
        }
    }
}
