"""Sidecars and backends that misbehave on purpose, end to end: a sidecar
whose one answer comes too late, one that floods the client with frames
nobody asked for, and ticket requests with game directories of every kind
of text. Every ticket goes to the request it was minted for, the client's
memory stays flat, and any game directory that fits one line of a frame is
handed on."""

import os
import re
import signal
import time
import unittest

import harness
import site_steam

TOKEN = "pairTOKEN_answers-0123456789"
STEAMID = "76561198000000003"
NO_ANSWER = "the broker did not answer"
# Requests after the late one, a fifth of a second apart.
LATER_REQUESTS = 9
LATE_INDEX = 3
FLOOD_MS = 4000
FLOOD_FRAMES = 200000
# "Tens of MiB": a queue without a bound grows by hundreds of MiB a second.
MEMORY_BOUND = 64 * 1024 * 1024


def server_of(i):
    return "10.0.%d.%d:27015" % (i // 250, i % 250 + 1)


def ticket_request(i, challenge, **more):
    return {"t": "steam_ticket_req", "id": "r%d" % i, "challenge": challenge, "server": server_of(i),
            "steamid": STEAMID, "secure": 1, **more}


def paced(requests):
    """One connection's script: ready, then each request after the answer
    to the one before and a pause of 0.2 s."""
    actions = [{"send": {"t": "ready"}}]
    for request in requests:
        actions += [{"send": request}, {"expect": "steam_ticket_res", "timeout": 15}, {"sleep": 0.2}]
    return actions


def answers(site):
    return {m["id"]: m for m in site.messages(0) if isinstance(m, dict) and m.get("t") == "steam_ticket_res"}


def ticket_answer(i, challenge):
    return {"challenge": challenge, "id": "r%d" % i, "t": "steam_ticket_res",
            "ticket": site_steam.ticket_of(server_of(i))}


def vm_rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


class LateAnswerTest(unittest.TestCase):
    def run_late_answer(self, challenge_of, order):
        """The sidecar holds back its answer to one request until the next one
        arrives and then writes it before or after that one's own answer."""
        count = LATE_INDEX + LATER_REQUESTS
        script = [paced([ticket_request(i, challenge_of(i)) for i in range(1, count + 1)])]
        env = {"SBRK_DEV_LATE_INDEX": str(LATE_INDEX), "SBRK_DEV_LATE_ORDER": order}
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session, mode="late_one") | env)
            harness.wait_until(lambda: len(answers(site)) == count, 90, "answers to every ticket request")

            got = answers(site)
            for i in range(1, count + 1):
                expected = ticket_answer(i, challenge_of(i))
                if i == LATE_INDEX:
                    expected = {"challenge": challenge_of(i), "err": NO_ANSWER, "id": "r%d" % i,
                                "t": "steam_ticket_res"}
                self.assertEqual(got["r%d" % i], expected, i)
            self.assertEqual(len(re.findall(r"steam broker: minted \d+ bytes for ", session.log_text())),
                             count - 1, session.log_text())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_late_answer_written_before_the_next_answer_with_varying_challenges(self):
        # The stray answer arrives while the next mint waits; its challenge
        # tells it apart.
        self.run_late_answer(lambda i: 1000 * i + 7, "before")

    def test_late_answer_written_after_the_next_answer_with_a_constant_challenge(self):
        # The stray answer waits between two mints; nothing but its timing
        # tells it apart, so it must never serve the next request.
        self.run_late_answer(lambda i: 7, "after")


class FloodTest(unittest.TestCase):
    def test_sidecar_flooding_unsolicited_frames_keeps_memory_flat_and_tickets_going(self):
        count = 20  # paced over more than the flood's length
        requests = [ticket_request(i, 500 + i) for i in range(1, count + 1)]
        script = [[{"send": {"t": "ready"}}, {"await": "measured", "timeout": 60}] + paced(requests)[1:]]
        env = {"SBRK_DEV_FLOOD_MS": str(FLOOD_MS), "SBRK_DEV_FLOOD_FRAMES": str(FLOOD_FRAMES),
               # In a sanitizer build freed memory waits in a quarantine of
               # 256 MiB before it is used again, which would count as growth.
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=8"]))}
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session, mode="flood") | env)
            session.wait_for_log(site_steam.PAIRED, 40)
            session.wait_for_game_window(40)
            time.sleep(2)  # the game page's first load settles
            before = vm_rss(client.proc.pid)
            site.release("measured")

            # The first request starts the flood; the client is sampled
            # until every answer is in.
            peak = before
            deadline = time.monotonic() + 90
            while len(answers(site)) < count and time.monotonic() < deadline:
                peak = max(peak, vm_rss(client.proc.pid))
                time.sleep(0.1)
            peak = max(peak, vm_rss(client.proc.pid))
            self.assertEqual(len(answers(site)), count)
            self.assertLess(peak - before, MEMORY_BOUND, "VmRSS %d MiB before, %d MiB at most during the flood"
                            % (before >> 20, peak >> 20))
            got = answers(site)
            for i in range(1, count + 1):
                self.assertEqual(got["r%d" % i], ticket_answer(i, 500 + i), i)
            # One record for the whole flood, not one per frame.
            warned = session.log_text().count("steam broker: dropping sidecar frames that no mint waits for")
            self.assertTrue(1 <= warned <= 4, session.log_text())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


class GameDirectoryTest(unittest.TestCase):
    def test_any_one_line_text_is_handed_on_and_control_characters_or_length_refused(self):
        refused = "refused: a game directory is text of at most 4085 bytes without control characters"
        longest = "d" * 4085  # "sb_gamedir " and it fill the 4096 bytes of a payload
        cases = [
            # (game directory, handed on)
            ("", True),
            ("Ferro Vale", True),
            ("ferr\u00f2", True),
            (longest, True),
            ("a\tb", False),
            ("a\u0085b", False),
            ("d" * 4086, False),
        ]
        requests = [ticket_request(i, i, gamedir=dir) for i, (dir, _) in enumerate(cases, start=1)]
        script = [paced(requests)]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session))
            harness.wait_until(lambda: len(answers(site)) == len(cases), 60, "answers to every ticket request")

            got = answers(site)
            expected_frames = ["sb_gamedir ferro"]
            for i, (dir, handed_on) in enumerate(cases, start=1):
                if handed_on:
                    self.assertEqual(got["r%d" % i], ticket_answer(i, i), repr(dir[:20]))
                    expected_frames += ["sb_gamedir " + dir]
                    if i > 1:
                        expected_frames += ["sb_disconnect %s %d" % (server_of(i - 1), i - 1)]
                    expected_frames += ["sb_connect %s %s 1 %d" % (server_of(i), STEAMID, i)]
                else:
                    self.assertEqual(got["r%d" % i], {"challenge": i, "err": refused, "id": "r%d" % i,
                                                      "t": "steam_ticket_res"}, repr(dir[:20]))
            self.assertEqual(site_steam.sidecar_frames(session), expected_frames)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()
