"""Several readers from several threads, and one reader shared by threads."""
import threading

import varnel
from varnel import Bank


def test_several_readers_from_threads(start_sim):
    # One host text per reader: the library keeps one connection per host.
    sims = [start_sim("--tags", "50", "--seed", str(n), host=f"127.0.0.{n + 2}")
            for n in range(4)]
    results, failures = {}, []

    def work(n, uri):
        try:
            with varnel.connect(uri) as reader:
                seen = set()
                for _ in range(5):
                    seen |= {t.epc for t in reader.inventory(rounds=2)}
                tag = sorted(seen)[0]
                reader.write(Bank.USER, 0, bytes([n, n]), epc=tag)
                results[n] = (len(seen), reader.read(Bank.USER, 0, 1, epc=tag))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n, s.uri)) for n, s in enumerate(sims)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures
    assert results == {n: (50, bytes([n, n])) for n in range(4)}


def test_threads_share_one_reader(field200):
    with varnel.connect(field200.uris[0]) as reader:
        failures, counts = [], []

        def settings():
            try:
                for _ in range(20):
                    assert reader.info.scan_time == 10 and reader.power >= 0
            except Exception as error:  # noqa: BLE001
                failures.append(error)

        def inventories():
            try:
                for _ in range(5):
                    counts.append(len(reader.inventory_once()))
                counts.append(sum(1 for _ in reader.inventory(rounds=2)) // 2)
            except Exception as error:  # noqa: BLE001
                failures.append(error)

        threads = [threading.Thread(target=f) for f in (settings, settings, inventories,
                                                         inventories)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        assert not failures and counts == [200] * 12
