#!/usr/bin/python3
"""The scores in PostgreSQL (scripts/score_store_pg.py) on a private cluster
made for the run (tests/support/pg_cluster.py): the board's order against the
game's own list, the schema, publishing, the board's listing, the page's
ranks, pages and searches, imports from a score folder, a database stopped
and started under a stream of uploads, and a replica that lags.

usage: score_store_test.py [<board_order_probe>] [unittest options]

board_order_probe (built from board_order_probe.cpp) runs a listing through
the game's listing handling and sorted list; without it the tests that need
the game's order are skipped. Without PostgreSQL 15 or psycopg the tests of
the database are skipped, with the reason.
"""

import atexit
import logging
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path[:0] = [str(ROOT / "scripts"), str(ROOT / "tests" / "support")]

import pg_cluster  # noqa: E402
import score_case_fold  # noqa: E402
import score_store_pg as sp  # noqa: E402

PROBE = None  # set from argv


# Names the board must order as the game does: case in every script, folds
# that leave ASCII, digits as text, punctuation around the letters, and bytes
# that begin no well-formed character (a folder keeps whatever bytes a name
# has; the game's own names never hold them, an imported folder may).
TRICKY_NAMES = [
    b"10(d)", b"100(C)", b"20(b)", b"9(a)", b"7(Budi)(b@x.example)(Indonesia)", b"7(budi)(B@X.EXAMPLE)(indonesia)",
    b"_x", b"abc", b"ABD", b"Abc", b"Zebra", b"[", b"(x)", b"((", b"()", b"%2E", b"%%", b".hidden", b" lead",
    b"trail ", b"a b", b"a\tb", b"a_b", b"a%b", b"a~b", b"\x7f",
    "ÄRA".encode(), "ärger".encode(), "Ärger".encode(), "Öl".encode(), "É".encode(), "é".encode(), b"f",
    "ΣΟΦΟΣ".encode(), "σοφος".encode(), "σοφοσ".encode(), "жаба".encode(), "ЖУК".encode(), "жук".encode(),
    "ẞ".encode(), "ß".encode(), "ss".encode(), "ǅ".encode(), "ǆ".encode(), "Ǆ".encode(),
    "\u212a".encode(), b"k", b"K", "ſ".encode(), b"s", b"S", "\u212b".encode(), "å".encode(),
    "\U00010400".encode(), "\U00010428".encode(), "\U0001F600".encode(), "\uFFFD".encode(), "\uFFFF".encode(),
    "\U0010FFFF".encode(), "\ue000".encode(), "Émile(ÄÖÜ)(ΣΑΣ)(МОСКВА)".encode(),
    b"\x80", b"\xff", b"\xc3", b"\xc3A", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe2\x82",
    b"\xe2\x83", b"\xe2\x82\xac", b"\xf0\x9f\x98", b"7(\xff)(e)(C)", b"7(\xc3\xa9)(e)(C)",
]

# Pieces that random names are made of, so that near-equal names meet.
PIECES = [b"a", b"A", b"z", b"Z", b"_", b"(", b")", b"0", b"9", b" ", b".", b"%", "é".encode(), "É".encode(),
          "ß".encode(), "ẞ".encode(), "σ".encode(), "ς".encode(), "Σ".encode(), "ж".encode(), "Ж".encode(),
          "\u212a".encode(), b"k", "\U0001F600".encode(), b"\x80", b"\xc3", b"\xe2\x82", b"\xff", b"\xf4\x90"]


def random_names(count, seed):
    rng = random.Random(seed)
    names = set()
    while len(names) < count:
        name = b"".join(rng.choice(PIECES) for _ in range(rng.randint(1, 6)))
        if name.strip(b" ") and name not in (b".", b".."):
            names.add(name)
    return sorted(names)


def listing_text(names):
    """What a server sends for a name-only listing: one name a line, CR LF."""
    return b"".join(n + b"\r\n" for n in names)


def board_entries(sent):
    """The game's score board entries for a listing: [(mark, entry)], mark
    "=" when the entry compares equal to the one before."""
    done = subprocess.run([PROBE], input=sent, capture_output=True, timeout=60, check=True)
    entries = []
    for line in done.stdout.decode().splitlines():
        mark, _, hexed = line.partition(" ")
        entries.append((mark, bytes.fromhex(hexed)))
    return entries


def settled(entries):
    """The entries with each run of equal ones (no set order in the game) in
    byte order, so that two boards can be compared."""
    out, run = [], []
    for mark, entry in entries:
        if mark == "<" and run:
            out += sorted(run)
            run = []
        run.append(entry)
    return out + sorted(run)


def needs_probe(test):
    def run(self):
        if not PROBE:
            self.skipTest("board_order_probe not given: the game's order is not at hand")
        test(self)
    run.__name__ = test.__name__
    return run


class TablesAgree(unittest.TestCase):
    def test_the_generated_tables_hold_the_same_runs(self):
        inc = (ROOT / "src" / "window" / "case_fold_table.inc").read_text()
        runs = tuple((int(a, 16), int(b, 16), int(c), int(d)) for a, b, c, d in re.findall(
            r"\{0x([0-9A-F]+), 0x([0-9A-F]+), (\d+), (-?\d+)\}", inc))
        version = re.search(r"CaseFolding\.txt of Unicode (\d+\.\d+\.\d+)", inc).group(1)
        self.assertGreater(len(runs), 100)
        self.assertEqual(runs, score_case_fold.CASE_FOLD_RUNS)
        self.assertEqual(version, score_case_fold.UNICODE_VERSION)


class BoardOrder(unittest.TestCase):
    """The store's board_key against the game: a listing of the names goes
    through the game's own list, and the keys must rise where the game's
    entries rise and stay where the game holds two equal."""

    def check_against_game(self, names):
        shuffled = list(names)
        random.Random(3).shuffle(shuffled)
        entries = board_entries(listing_text(shuffled))
        self.assertEqual(sorted(e for _, e in entries), sorted(names))
        for (_, before), (mark, entry) in zip(entries, entries[1:]):
            if mark == "=":
                self.assertEqual(sp.board_key(before), sp.board_key(entry), (before, entry))
            else:
                self.assertLess(sp.board_key(before), sp.board_key(entry), (before, entry))

    @needs_probe
    def test_tricky_names_order_as_the_game_orders_them(self):
        self.check_against_game(TRICKY_NAMES)

    @needs_probe
    def test_random_names_of_tricky_pieces_order_as_the_game_orders_them(self):
        self.check_against_game(random_names(400, seed=11))

    def test_keys_of_names_that_differ_in_case_only_are_equal(self):
        for a, b in [(b"KORVALA(Budi)", b"korvala(budi)"), ("ΣΟΦΟΣ".encode(), "σοφος".encode()),
                     ("σ".encode(), "ς".encode()), ("ẞ".encode(), "ß".encode()), ("\u212a".encode(), b"k")]:
            self.assertEqual(sp.board_key(a), sp.board_key(b), (a, b))
        # Bytes that are not characters keep their values, and are never a
        # character's.
        self.assertNotEqual(sp.board_key(b"\xc3"), sp.board_key("Ã".encode()))


class PageOrder(unittest.TestCase):
    # The page's order: the leading number, highest first, of any length;
    # equal numbers by name as text (bytes that are not UTF-8 as
    # U+DC80..U+DCFF, so "\xff" comes before U+E000); unnumbered names last.
    RANKED = [b"12345678901234567890123(big)", b"1000(x)(e)(C)", b"0999(a)", b"999(b)", b"7(B)", b"7(a)",
              "7(é)".encode(), b"7(\xff)", "7(\ue000)".encode(), b"0(zero)", b"000(z)", b"(x)", b".hidden",
              b"Zed", b"abc"]

    def test_rank_keys_give_the_page_order(self):
        shuffled = list(self.RANKED)
        random.Random(5).shuffle(shuffled)
        self.assertEqual(sorted(shuffled, key=sp.rank_key), self.RANKED)

    def test_a_name_comes_back_from_its_rank_key(self):
        for name in self.RANKED + TRICKY_NAMES:
            self.assertEqual(sp.name_of_rank_key(sp.rank_key(name)), name)

    def test_the_servers_own_ranking_agrees(self):
        server = load_score_server()
        if server is None:
            self.skipTest("scripts/score_server.py cannot be loaded here (pyftpdlib?)")
        with tempfile.TemporaryDirectory() as folder:
            for name in self.RANKED:
                write_file(os.fsencode(folder) + b"/" + name, b"")
            ranking = server.FolderScores(folder).ranking()
            shown = [os.fsencode(n) for _, n in ranking.rows(0, ranking.matched)]
        self.assertEqual(shown, [n for n in self.RANKED if n in shown])

    def test_player_names_are_read_as_the_page_reads_them(self):
        cases = [
            (b"7(Budi)(b@x.example)(Indonesia)", "budi"),
            (b"7(Bu)(di)(b@x)(ID)", "bu)(di"),
            (b"7(Solo)(Negara)", "(solo)"),
            (b"7 no fields", " no fields"),
            (b"STRASSE", "strasse"),
            ("9(Straße)(e)(DE)".encode(), "strasse"),
            (b"9(\xffX)(e)(C)", "\ufffdx"),
        ]
        for name, player in cases:
            self.assertEqual(sp.player_folded(name), player, name)
        server = load_score_server()
        if server is not None and hasattr(server, "score_fields"):
            for name, _ in cases:
                text = sp.shown_text(name)
                self.assertEqual(sp.score_fields(text), server.score_fields(text), name)


def write_file(path, content):
    with open(path, "wb") as f:
        f.write(content)


def load_score_server():
    """scripts/score_server.py as a module, to compare its readings with the
    store's; None when it cannot be loaded here."""
    import importlib.util
    found = importlib.util.spec_from_file_location("score_server_for_store_test", ROOT / "scripts" / "score_server.py")
    module = importlib.util.module_from_spec(found)
    try:
        found.loader.exec_module(module)
    except (ImportError, SystemExit):
        return None
    return module


class Names(unittest.TestCase):
    def test_names_that_cannot_be_scores_are_refused(self):
        for name in [b"", b".", b"..", b"a/b", b"a\0b", b"a\rb", b"a\nb", b"x" * 256, "7(text)", None]:
            with self.assertRaises(sp.BadScoreName, msg=repr(name)):
                sp.check_name(name)
        for name in [b"x" * 255, b"...", b".x", b"%2F", b"\xff"]:
            sp.check_name(name)

    def test_a_password_never_shows_in_a_database_url(self):
        self.assertEqual(sp.safe_url("postgresql://korvala:secret@db.example/korvala"),
                         "postgresql://korvala:***@db.example/korvala")
        self.assertEqual(sp.safe_url("postgresql://korvala@db.example/korvala"),
                         "postgresql://korvala@db.example/korvala")


# -- the database ------------------------------------------------------------

_databases = iter(range(1, 10**6))
cluster = pg_cluster.shared_cluster
tearDownModule = pg_cluster.close_shared_cluster


def new_database(**options):
    """A new database owned by korvala; its URL."""
    name = "scores%d" % next(_databases)
    extra = " ".join("%s %s" % kv for kv in options.items())
    with cluster().connect() as c:
        c.execute("CREATE DATABASE %s OWNER korvala %s" % (name, extra))
    return cluster().url(name, "korvala"), name


class StoreCase(unittest.TestCase):
    def setUp(self):
        cluster()
        self.stores = []

    def tearDown(self):
        for store in self.stores:
            store.close()

    def store(self, url=None, **kwargs):
        if url is None:
            url, self.dbname = new_database()
        store = sp.PgScoreStore(url, **kwargs)
        self.stores.append(store)
        return store

    def opened(self, url=None, **kwargs):
        store = self.store(url, **kwargs)
        store.open()
        return store

    def rows(self, dbname=None):
        with cluster().connect(dbname or self.dbname) as c:
            return {n: bytes(content) for n, content in c.execute("SELECT name, content FROM scores")}

    def sql(self, statement, params=None, dbname=None):
        with cluster().connect(dbname or self.dbname) as c:
            cur = c.execute(statement, params)
            return cur.fetchall() if cur.description else None


class Schema(StoreCase):
    def test_made_at_the_first_start_and_found_at_the_next(self):
        url, db = new_database()
        self.assertEqual(self.store(url).open(), "made the score schema, version 1")
        self.assertEqual(self.store(url).open(), "found the score schema, version 1")
        self.assertEqual(dict(self.sql("SELECT key, value FROM score_store", dbname=db))["schema"], "1")

    def test_servers_starting_together_make_it_once(self):
        url, _ = new_database()
        said = []
        threads = [threading.Thread(target=lambda: said.append(self.store(url).open())) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(said), ["found the score schema, version 1"] * 3 + ["made the score schema, version 1"])

    def test_a_database_it_cannot_use_is_said_as_such(self):
        url, db = new_database()
        self.store(url).open()
        self.sql("UPDATE score_store SET value = '2' WHERE key = 'schema'", dbname=db)
        with self.assertRaisesRegex(sp.SchemaProblem, "version 2, newer than this server's 1"):
            self.store(url).open()
        url, _ = new_database(ENCODING="SQL_ASCII", TEMPLATE="template0", LC_COLLATE="'C'", LC_CTYPE="'C'")
        with self.assertRaisesRegex(sp.SchemaProblem, "encoding is SQL_ASCII"):
            self.store(url).open()
        # A role that does not own the database cannot make the schema.
        with cluster().connect() as c:
            c.execute("CREATE DATABASE foreign_owned")
        with self.assertRaisesRegex(sp.SchemaProblem, "must own the database"):
            self.store(cluster().url("foreign_owned", "korvala")).open()

    def test_keys_are_made_anew_for_a_newer_case_folding(self):
        url, db = new_database()
        store = self.store(url)
        store.open()
        names = [b"b", b"A", "É".encode(), b"c"]
        for n in names:
            store.publish(n, b"")
        self.sql("UPDATE score_store SET value = '1.0.0' WHERE key = 'board-fold'", dbname=db)
        self.sql("UPDATE scores SET board_key = '', player = ''", dbname=db)
        self.assertIn("made anew", self.store(url).open())
        self.assertEqual(store.listing(), [b"A", b"b", b"c", "É".encode()])
        self.assertEqual(self.store(url).open(), "found the score schema, version 1")
        self.assertEqual(store.page(query="É").rows, [(4, "É".encode())])


class Publishing(StoreCase):
    def test_a_score_is_kept_byte_for_byte_and_replaced_by_a_later_one(self):
        store = self.opened()
        self.assertTrue(store.publish(b"7(Budi)(b@x)(ID)", b"first"))
        self.assertTrue(store.publish(b"7(\xff\xfe)(e)(C)", b"\x00\xff"))
        self.assertFalse(store.publish(b"7(Budi)(b@x)(ID)", b"second"))
        self.assertEqual(self.rows(), {b"7(Budi)(b@x)(ID)": b"second", b"7(\xff\xfe)(e)(C)": b"\x00\xff"})
        self.assertEqual(store.count(), 2)
        with self.assertRaises(sp.BadScoreName):
            store.publish(b"a\nb", b"")
        self.assertEqual(store.count(), 2)

    def test_writers_at_once_keep_the_counts_right(self):
        # Small blocks, so that the writers split them while others write.
        with mock.patch.object(sp, "SPLIT_ROWS", 16), mock.patch.object(sp, "BLOCK_ROWS", 8):
            url, self.dbname = new_database()
            stores = [self.opened(url) for _ in range(4)]
            failures = []

            def write(k):
                try:
                    for i in range(150):
                        stores[k].publish(b"%d(p%d-%d)(e)(C)" % (i % 120 % 37, k, i % 120), b"%d" % i)
                except Exception as e:  # reported below
                    failures.append(e)

            threads = [threading.Thread(target=write, args=(k,)) for k in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            self.assertEqual(failures, [])
            self.assertEqual(stores[0].count(), 4 * 120)
            self.assertEqual(stores[0].check(), [])
            self.assertGreater(len(self.sql("SELECT lo FROM score_blocks")), 20)


class Listing(StoreCase):
    def test_the_listing_is_in_the_boards_order(self):
        store = self.opened()
        names = TRICKY_NAMES + random_names(200, seed=4)
        for n in names:
            store.publish(n, b"")
        listed = store.listing()
        self.assertEqual(sorted(listed), sorted(set(names)))
        self.assertEqual(listed, sorted(listed, key=lambda n: (sp.board_key(n), n)))

    @needs_probe
    def test_the_board_shows_what_a_full_listing_shows(self):
        store = self.opened()
        names = random_names(120, seed=8) + TRICKY_NAMES
        for n in names:
            store.publish(n, b"")
        full = board_entries(listing_text(names))
        # A cut where two equal entries meet would leave either on the
        # board; the game sets no order between them.
        cut = next(k for k in range(60, len(full)) if full[k][0] == "<")
        with mock.patch.object(sp, "BOARD_ENTRIES", cut):
            listed = store.listing()
        self.assertEqual(len(listed), cut)
        self.assertEqual(settled(board_entries(listing_text(listed))), settled(full[:cut]))

    @needs_probe
    def test_names_of_blanks_only_are_listed_but_not_counted(self):
        # The board puts the blanks of such a name before the next name's
        # entry: the listing carries them in their place, and enough names
        # after them to fill the board.
        store = self.opened()
        names = [b" ", b"  ", b"   ", b" a", b"b", b"c", b"d", b"e", b"f"]
        for n in names:
            store.publish(n, b"")
        in_order = sorted(names, key=lambda n: (sp.board_key(n), n))
        full = board_entries(listing_text(in_order))
        with mock.patch.object(sp, "BOARD_ENTRIES", 4):
            listed = store.listing()
        self.assertEqual(sp.listing_entry_count(listed), 4)
        self.assertEqual(listed, in_order[:len(listed)])
        self.assertEqual(settled(board_entries(listing_text(listed))), settled(full[:4]))

    def test_an_empty_store_lists_nothing(self):
        self.assertEqual(self.opened().listing(), [])


class Pages(StoreCase):
    def setUp(self):
        super().setUp()
        rng = random.Random(21)
        self.names = set()
        while len(self.names) < 500:
            score = rng.choice([b"", b"0", b"7", b"07", b"%d" % rng.randint(0, 60), b"%d" % rng.randint(0, 10**9)])
            player = rng.choice([b"Budi", b"budi", b"SITI", "Straße".encode(), b"x_y", b"50%", b"\xff", "Σοφία".encode()])
            self.names.add(b"%s(%s%d)(e@x)(ID)" % (score, player, rng.randint(0, 40)))
        self.ranked = sorted(self.names, key=sp.rank_key)

    def publish_all(self, store):
        with mock.patch.object(sp, "SPLIT_ROWS", 16), mock.patch.object(sp, "BLOCK_ROWS", 8):
            for n in sorted(self.names):  # not in rank order: blocks split in the middle
                store.publish(n, b"")

    def expected(self, query, number, rows):
        q = query.casefold()
        hits = [(k + 1, n) for k, n in enumerate(self.ranked) if not q or q in sp.player_folded(n)]
        pages = max(1, -(-len(hits) // rows))
        number = min(max(number, 1), pages)
        return sp.Page(number, pages, len(hits), len(self.ranked), hits[(number - 1) * rows:number * rows])

    def test_every_page_ranks_as_the_whole_table_does(self):
        store = self.opened()
        self.publish_all(store)
        self.assertEqual(store.check(), [])
        for query in ["", "budi", "BUDI", "straße", "STRASSE", "x_y", "_", "50%", "%", "\\", "σοφ", "zzz"]:
            for rows in (100, 7):
                last = self.expected(query, 1, rows).pages
                for number in [0, 1, 2, last - 1, last, last + 5] if rows == 100 else range(1, last + 1):
                    self.assertEqual(store.page(number, query, rows), self.expected(query, number, rows),
                                     (query, number, rows))

    def test_rows_removed_or_emptied_by_hand_keep_the_ranks(self):
        store = self.opened()
        self.publish_all(store)
        gone = self.ranked[::3]
        self.sql("DELETE FROM scores WHERE name = ANY(%s)", (gone,))
        self.names -= set(gone)
        self.ranked = sorted(self.names, key=sp.rank_key)
        self.assertEqual(store.check(), [])
        self.assertEqual(store.page(2, "", 100), self.expected("", 2, 100))
        self.sql("TRUNCATE scores")
        self.assertEqual((store.count(), store.check(), store.page().rows), (0, [], []))

    def test_an_empty_store_has_one_empty_page(self):
        self.assertEqual(self.opened().page(3, "budi"), sp.Page(1, 1, 0, 0, []))


class Importing(StoreCase):
    def test_a_folder_moves_in_once(self):
        store = self.opened()
        store.publish(b"5(a)(e)(C)", b"uploaded since")
        with tempfile.TemporaryDirectory() as folder:
            base = os.fsencode(folder) + b"/"
            files = {b"5(a)(e)(C)": b"old", b"6(\xff)(e)(C)": b"\x00\x01", b".hidden": b"h", b"9(b)(e)(C)": b""}
            for name, content in files.items():
                write_file(base + name, content)
            os.symlink(base + b"9(b)(e)(C)", base + b"7(link)(e)(C)")
            os.symlink(base + b"nowhere", base + b"8(gone)(e)(C)")
            os.mkdir(base + b"sub")
            write_file(base + b"bad\nname", b"")

            first = store.import_folder(folder)
            second = store.import_folder(folder)
        self.assertEqual((first.added, first.present), (4, 1))
        self.assertEqual(sorted(n for n, _ in first.skipped), [b"8(gone)(e)(C)", b"bad\nname", b"sub"])
        self.assertEqual((second.added, second.present), (0, 5))
        self.assertEqual(self.rows(), {b"5(a)(e)(C)": b"uploaded since", b"6(\xff)(e)(C)": b"\x00\x01",
                                       b".hidden": b"h", b"9(b)(e)(C)": b"", b"7(link)(e)(C)": b""})
        self.assertEqual(store.check(), [])

    def test_a_large_import_cuts_the_blocks_anew(self):
        store = self.opened()
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(sp, "SPLIT_ROWS", 8), mock.patch.object(sp, "BLOCK_ROWS", 4):
            names = [b"%d(p%d)(e)(C)" % (i % 50, i) for i in range(300)]
            for n in names:
                write_file(os.fsencode(folder) + b"/" + n, n)
            report = store.import_folder(folder, batch=40)
            self.assertEqual(store.check(), [])
            self.assertGreater(len(self.sql("SELECT lo FROM score_blocks")), 300 // 8)
        self.assertEqual((report.added, report.present, report.skipped), (300, 0, []))
        ranked = sorted(names, key=sp.rank_key)
        self.assertEqual(store.page(2, "", 100).rows, [(101 + k, n) for k, n in enumerate(ranked[100:200])])


class Faults(StoreCase):
    def test_a_stopped_database_fails_every_call_and_a_started_one_serves_again(self):
        url, _ = new_database()
        store = self.opened(url)
        store.publish(b"1(before)(e)(C)", b"")
        for stop in ("fast", "immediate"):
            cluster().stop(stop)
            try:
                with self.assertLogs("score-server", "WARNING") as said:
                    for call in (lambda: store.publish(b"2(down)(e)(C)", b""), store.listing, store.page,
                                 store.count):
                        with self.assertRaises(sp.StoreUnavailable):
                            call()
                self.assertEqual(len(said.output), 1, said.output)  # said once, not at every call
            finally:
                cluster().start()
            self.assertTrue(store.publish(b"3(after %s)(e)(C)" % stop.encode(), b""))
        self.assertEqual(store.listing(), [b"1(before)(e)(C)", b"3(after fast)(e)(C)", b"3(after immediate)(e)(C)"])

    def test_uploads_during_a_restart_are_acknowledged_only_once_committed(self):
        url, db = new_database()
        store = self.opened(url)
        acknowledged, refused, other = [], [], []
        stop = threading.Event()

        def upload():
            i = 0
            while not stop.is_set():
                name = b"%d(player %d)(e)(C)" % (i % 97, i)
                i += 1
                try:
                    store.publish(name, name)
                    acknowledged.append(name)
                except sp.StoreUnavailable:
                    refused.append(name)
                    time.sleep(0.01)
                except Exception as e:
                    other.append(e)

        threads = [threading.Thread(target=upload) for _ in range(3)]
        logging.getLogger("score-server").disabled = True
        try:
            for t in threads:
                t.start()
            time.sleep(0.5)
            cluster().kill()
            time.sleep(0.5)
            cluster().start()
            before = len(acknowledged)
            deadline = time.monotonic() + 30
            while len(acknowledged) < before + 50 and time.monotonic() < deadline:
                time.sleep(0.05)
        finally:
            stop.set()
            for t in threads:
                t.join()
            logging.getLogger("score-server").disabled = False
        self.assertEqual(other, [])
        self.assertTrue(refused, "no upload met the stopped database")
        self.assertGreaterEqual(len(acknowledged), before + 50, "uploads did not resume")
        stored = self.rows(db)
        self.assertEqual([n for n in acknowledged if stored.get(n) != n], [])
        self.assertEqual(store.check(), [])


class Replica(StoreCase):
    def test_a_lagging_replica_shows_an_older_page_never_a_wrong_one(self):
        url, db = new_database()
        writer = self.opened(url)
        for i in range(3):
            writer.publish(b"%d(old)(e)(C)" % i, b"")
        replica = cluster().replica()
        try:
            store = self.opened(url, read_url=replica.url(db, "korvala"))
            replica.wait_replayed(cluster())
            self.assertEqual(store.page().count, 3)
            replica.pause_replay()
            for i in range(5, 7):
                writer.publish(b"%d(new)(e)(C)" % i, b"")
            page = store.page()
            self.assertEqual((page.count, page.total, [r for r, _ in page.rows]), (3, 3, [1, 2, 3]))
            self.assertEqual(len(store.listing()), 5)  # the board reads the main database
            replica.resume_replay()
            deadline = time.monotonic() + 10
            while store.page().count < 5 and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual([n for _, n in store.page().rows][:2], [b"6(new)(e)(C)", b"5(new)(e)(C)"])
            replica.stop()
            with self.assertLogs("score-server", "WARNING") as said:
                self.assertEqual(store.page().count, 5)  # from the main database
            self.assertIn("replica", said.output[0])
        finally:
            replica.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        PROBE = sys.argv.pop(1)
    # A run stopped from outside (a time-out) still stops its cluster.
    atexit.register(tearDownModule)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    unittest.main(verbosity=2)
