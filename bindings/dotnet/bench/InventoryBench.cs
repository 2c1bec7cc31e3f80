// The .NET side of the binding's benchmark: ROUNDS inventory rounds on tcp://127.0.0.1:PORT
// through the binding, in one of three ways: "inventory" (Reader.Inventory: a list of Tag a
// round), "event" (RunInventoryAsync and TagReported: every tag raised) or "native" (Native.*
// with a delegate of its own: the first layer alone). Prints "tags N seconds S bytes B", B the
// bytes allocated on the inventory's thread (GC.GetAllocatedBytesForCurrentThread) during the
// rounds.
//   mono InventoryBench.exe PORT ROUNDS MODE
using System;
using System.Diagnostics;
using System.Reflection;
using System.Threading;
using Varnel;

internal static unsafe class InventoryBench
{
    private static long nativeTags;
    private static readonly byte[] last = new byte[512];

    // .NET Core 3+, .NET Framework 4.8 and mono have it; netstandard2.0 does not name it. A
    // delegate, so that asking allocates nothing.
    private static readonly Func<long> Allocated = MakeCounter();

    private static Func<long> MakeCounter()
    {
        MethodInfo method = typeof(GC).GetMethod("GetAllocatedBytesForCurrentThread", BindingFlags.Public | BindingFlags.Static);
        return method == null ? (() => -1L) : (Func<long>)Delegate.CreateDelegate(typeof(Func<long>), method);
    }

    private static void OnTag(TagReport* report, int kind)
    {
        byte* text = report->epcText;
        int length = 0;
        while (text[length] != 0) length++;
        for (int i = 0; i <= length; i++) last[i] = text[i];
        if (Native.VarnelAntennaNumber(report->antenna) > 0) nativeTags++;
    }

    private static int Main(string[] arguments)
    {
        int port = int.Parse(arguments[0]), rounds = int.Parse(arguments[1]);
        string mode = arguments[2];
        long tags = 0, before = 0, after = 0;
        var watch = new Stopwatch();
        if (mode == "native")
        {
            byte address = 0xFF;
            int handle;
            byte[] host = System.Text.Encoding.ASCII.GetBytes("127.0.0.1\0");
            fixed (byte* h = host)
                if (Native.OpenNetPort(port, h, &address, &handle) != 0) return 1;
            TagCallback callback = OnTag;
            Native.InitRFIDCallBack(callback, 0, handle);
            byte[] buffer = new byte[65536];
            byte* mask = stackalloc byte[3];
            mask[0] = mask[1] = mask[2] = 0;
            byte antenna;
            int total, count;
            before = Allocated();
            watch.Start();
            fixed (byte* b = buffer)
                for (int i = 0; i < rounds; i++)
                    Native.Inventory_G2(&address, 4, 0, 0, mask, 0, mask + 2, 0, 0, 0, 0, 0, 0, 10, 0, b, &antenna, &total, &count, handle);
            watch.Stop();
            after = Allocated();
            tags = nativeTags;
            Native.CloseNetPort(handle);
            GC.KeepAlive(callback);
        }
        else
        {
            using (Reader reader = Reader.Open("tcp://127.0.0.1:" + port))
            {
                reader.Inventory();  // warm up: the JIT, the setting ranges
                if (mode == "inventory")
                {
                    before = Allocated();
                    watch.Start();
                    for (int i = 0; i < rounds; i++) tags += reader.Inventory().Count;
                    watch.Stop();
                    after = Allocated();
                }
                else
                {
                    long raised = 0, sampled = 0;
                    string keep = null;
                    // The rounds run on the task's thread: its counter, read every 1024th tag
                    // from the first on, is what raising the tags allocated.
                    reader.TagReported += (sender, e) =>
                    {
                        if ((raised & 1023) == 0)
                        {
                            if (raised == 0) before = Allocated();
                            else { after = Allocated(); sampled = raised; }
                        }
                        raised++;
                        keep = e.Tag.Epc;
                    };
                    watch.Start();
                    tags = reader.RunInventoryAsync(null, rounds).Result;
                    watch.Stop();
                    after = sampled == 0 ? -1 : before + (after - before) * tags / sampled;
                    GC.KeepAlive(keep);
                    if (raised != tags) return 1;
                }
            }
        }
        Console.WriteLine("tags {0} seconds {1:F6} bytes {2}", tags, watch.Elapsed.TotalSeconds, after < 0 || before < 0 ? -1 : after - before);
        return 0;
    }
}
