"""Several readers from several threads, and one reader shared by threads."""
import socket
import threading

import pytest

import varnel
from varnel import Bank


def test_several_readers_of_one_host_from_threads(start_sim):
    # Four readers behind one address on consecutive ports, opened at the same moment.
    sim = start_sim("--tags", "50", readers=4)
    results, failures = {}, []
    together = threading.Barrier(4)

    def work(n, uri):
        try:
            together.wait(10)
            with varnel.connect(uri) as reader:
                seen = set()
                for _ in range(5):
                    seen |= {t.epc for t in reader.inventory(rounds=2)}
                tag = sorted(seen)[0]
                reader.write(Bank.USER, 0, bytes([n, n]), epc=tag)
                results[n] = (len(seen), reader.read(Bank.USER, 0, 1, epc=tag))
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=work, args=(n, uri)) for n, uri in enumerate(sim.uris)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not failures
    assert results == {n: (50, bytes([n, n])) for n in range(4)}


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("listen, named", [("127.0.0.1", "localhost"), ("::1", "[::1]")])
def test_host_names_and_ipv6_literals(start_sim, listen, named):
    if ":" in listen and not ipv6_loopback():
        pytest.skip("this machine has no IPv6 loopback")
    sim = start_sim("--tags", "5", host=listen)
    port = sim.uri.rpartition(":")[2]
    with varnel.connect(f"tcp://{named}:{port}") as reader:
        assert reader.location.text == f"tcp://{named}:{port}"
        assert len(reader.inventory_once()) == 5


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
