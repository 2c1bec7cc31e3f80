// An inventory from the console: opens the reader at the URI given (default tcp://127.0.0.1:6000),
// prints its information, one round's tags with their GS1 identity, then live tags for a few
// seconds through the event and the Task-based inventory.
//   mono VarnelInventory.exe tcp://127.0.0.1:6000 [seconds]
using System;
using System.Linq;
using System.Threading;
using Varnel;

internal static class Program
{
    private static int Main(string[] arguments)
    {
        string uri = arguments.Length > 0 ? arguments[0] : "tcp://127.0.0.1:6000";
        int seconds = arguments.Length > 1 ? int.Parse(arguments[1]) : 2;
        try
        {
            using (Reader reader = Reader.Open(uri))
            {
                ReaderInfo info = reader.Information();
                Console.WriteLine("{0}: firmware {1}, antennas {2}, power {3}, library {4}",
                                  reader.Location, info.Firmware, string.Join(",", info.Antennas), info.Power, Library.Version);

                var tags = reader.Inventory();
                Console.WriteLine("one round: {0} tags", tags.Count);
                foreach (Tag tag in tags.Take(5))
                {
                    EpcIdentity identity = tag.Identity;
                    Console.WriteLine("  {0}  antenna {1}  rssi {2}  {3}", tag.Epc, tag.Antenna, tag.Rssi,
                                      identity != null ? identity.Uri : EpcIdentity.ToUri(tag.EpcBytes));
                }

                var seen = new System.Collections.Concurrent.ConcurrentDictionary<string, int>();
                reader.TagReported += (sender, e) => seen.AddOrUpdate(e.Tag.Epc, 1, (epc, count) => count + 1);
                using (var cancellation = new CancellationTokenSource(TimeSpan.FromSeconds(seconds)))
                {
                    long reads = reader.RunInventoryAsync(cancellation: cancellation.Token).Result;
                    Console.WriteLine("live for {0} s: {1} reads of {2} tags", seconds, reads, seen.Count);
                }
                LinkStatistics stats = reader.Statistics();
                Console.WriteLine("link: {0} frames sent, {1} received, {2} dropped", stats.FramesSent, stats.FramesReceived,
                                  stats.FramesDroppedCrc + stats.FramesRefused);
            }
            return 0;
        }
        catch (OpenException error)
        {
            Console.Error.WriteLine("cannot open {0}: {1} ({2})", uri, error.Text, error.Cause);
            return 2;
        }
        catch (VarnelException error)
        {
            Console.Error.WriteLine(error.Message);
            return 1;
        }
    }
}
