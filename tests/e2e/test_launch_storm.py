"""A storm of second launches against a running client: fifty in a row and
then a burst of ten at once, some carrying deep links. Every launch ends
with status 0 and is logged once by the running client, every link is
routed once, the game window ends at the address of the last link routed,
and the first client runs on and exits 0. A burst that arrives while the
running client is too busy to take it waits for it and is not lost."""

import json
import os
import signal
import unittest
import urllib.parse

import harness
import site_presence

START = r"Quenmar 1\.38\.0\+1 starting; origin "
SEQUENTIAL = 50
BURST = 10
LAUNCH_TIMEOUT = 30
# Later polls of the game page that must all come from the last link's address.
SETTLED_POLLS = 3
INSTANCE_SOCKET = os.path.join(harness.IDENTIFIER, "instance.sock")


def debug_list(items):
    # The client's debug form for these plain texts: JSON string escapes.
    return "[" + ", ".join(json.dumps(i) for i in items) + "]"


def launch_args(round_name, i):
    """Every third launch carries a link; the others carry plain options,
    or a link of a scheme the client does not handle followed by a valid one."""
    server = f"10.{1 if round_name == 'row' else 2}.{i}.7:{20000 + i}"
    if i % 3 == 0:
        return [f"mavo://{server}"], server
    if i % 3 == 1:
        return ["--storm", f"{round_name}-{i}"], None
    return [f"--{round_name}-{i}", f"QUENMAR://connect?ip={server}&mod=ferro"], server + " (ferro)"


def play_page(server_display):
    server = server_display.split(" ")[0]
    query = {"connect": server}
    if server_display.endswith("(ferro)"):
        query["mod"] = "ferro"
    return "/play?" + urllib.parse.urlencode(query)


class LaunchStormTest(unittest.TestCase):
    def lines(self, session, needle):
        return [l for l in session.log_text().splitlines() if needle in l]

    def check_handed_over(self, session, site, launches):
        """Each launch's arguments logged exactly once, each link routed once."""
        for args, link in launches:
            record = "second instance: " + debug_list([harness.client_path(), *args])
            self.assertEqual(len([l for l in self.lines(session, "[INFO] second instance: ") if l.endswith(record)]), 1,
                             record)
            if link:
                self.assertEqual(len([l for l in self.lines(session, "deep link: connect to ")
                                      if l.endswith("deep link: connect to " + link)]), 1, link)
                url = site.origin + play_page(link)
                self.assertEqual(len([l for l in self.lines(session, "deep link -> ") if l.endswith(url)]), 1, url)

    def wait_for_settled_page(self, site, page):
        """The game window shows `page`, and keeps showing it: its last few
        polls all come from that address."""
        def settled():
            polls = site.poll_pages()
            if page not in polls:
                return False
            return len(polls) - polls.index(page) >= SETTLED_POLLS and set(polls[-SETTLED_POLLS:]) == {page}

        harness.wait_until(settled, 60, f"the game page to stay at {page}")

    def test_fifty_launches_in_a_row_then_ten_at_once(self):
        env = {"MAVO_NO_AUTO_FULLSCREEN": "1"}
        with site_presence.PresenceSite() as site, \
                harness.Session(env={"MAVO_ORIGIN": site.origin, **env}) as session:
            first = session.start()
            session.wait_for_log(START)
            site.wait_for_poll("/", timeout=40)

            row = [launch_args("row", i) for i in range(SEQUENTIAL)]
            for args, _ in row:
                status, out = session.run(*args, timeout=LAUNCH_TIMEOUT)
                self.assertEqual(status, 0, args)
                self.assertEqual(out, "", "a second launch writes nothing")
            harness.wait_until(lambda: len(self.lines(session, "[INFO] second instance: ")) >= SEQUENTIAL, 30,
                               "every launch of the row to be logged")
            self.check_handed_over(session, site, row)
            last_link = [link for _, link in row if link][-1]
            self.wait_for_settled_page(site, play_page(last_link))

            burst = [launch_args("burst", i) for i in range(BURST)]
            clients = [session.start(*args) for args, _ in burst]
            for client, (args, _) in zip(clients, burst):
                self.assertEqual(client.wait(LAUNCH_TIMEOUT), 0, args)
            harness.wait_until(lambda: len(self.lines(session, "[INFO] second instance: ")) >= SEQUENTIAL + BURST, 30,
                               "every launch of the burst to be logged")
            self.check_handed_over(session, site, burst)
            # The links of a burst arrive in any order; the last one routed wins.
            harness.wait_until(lambda: len(self.lines(session, "deep link -> ")) >= len(
                [link for _, link in row + burst if link]), 30, "every link to reach the game window")
            last_url = self.lines(session, "deep link -> ")[-1].split("deep link -> ", 1)[1]
            self.assertTrue(last_url.startswith(site.origin + "/play?"), last_url)
            self.wait_for_settled_page(site, last_url[len(site.origin):])

            log = session.log_text()
            self.assertEqual(len(self.lines(session, "starting; origin")), 1, log)
            self.assertEqual(len(self.lines(session, "[INFO] second instance: ")), SEQUENTIAL + BURST)
            self.assertEqual(self.lines(session, "[ERROR]"), [])
            self.assertEqual(len(session.window_ids("^Quenmar$")), 1)
            self.assertIsNone(first.proc.poll(), "the first client ended")
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait(20), 0)

    def queued_launches(self, session):
        """Connections waiting on the running client's instance socket: every
        socket bound to its path but the listening one."""
        path = os.path.join(session.path("runtime"), INSTANCE_SOCKET)
        with open("/proc/net/unix") as f:
            return len([l for l in f.read().splitlines() if l.endswith(" " + path)]) - 1

    def test_a_burst_while_the_running_client_is_busy_waits_for_it(self):
        with site_presence.PresenceSite() as site, \
                harness.Session(env={"MAVO_ORIGIN": site.origin, "MAVO_NO_AUTO_FULLSCREEN": "1"}) as session:
            first = session.start()
            session.wait_for_log(START)
            site.wait_for_poll("/", timeout=40)

            # The running client's event loop stands still while the launches
            # connect and hand over; then it goes on and meets all of them at once.
            burst = [launch_args("busy", i) for i in range(BURST)]
            first.signal(signal.SIGSTOP)
            try:
                clients = [session.start(*args) for args, _ in burst]
                harness.wait_until(lambda: self.queued_launches(session) >= BURST, 30,
                                   "every launch to connect to the running client")
            finally:
                first.signal(signal.SIGCONT)
            for client, (args, _) in zip(clients, burst):
                self.assertEqual(client.wait(LAUNCH_TIMEOUT), 0, args)
            harness.wait_until(lambda: len(self.lines(session, "[INFO] second instance: ")) >= BURST, 30,
                               "every launch of the burst to be logged")
            self.check_handed_over(session, site, burst)
            self.assertEqual([l for l in self.lines(session, "[WARN]") if "second instance" in l], [])

            self.assertIsNone(first.proc.poll(), "the first client ended")
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait(20), 0)


if __name__ == "__main__":
    harness.main()
