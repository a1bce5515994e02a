"""The window shell against a real web view: the handlers of a window
(navigation, page load, title, new window), its user agent and
initialization script, script evaluation from another thread, and the
permission answers pages see."""

import signal
import unittest

import harness

PROBE_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>start</title></head><body>
<button id="open" style="position:fixed;inset:0;width:100%;height:100%">open</button>
<iframe src="/frame"></iframe>
<script>
const frameReport = new Promise((resolve) => {
  window.addEventListener('message', (e) => resolve(String(e.data)));
  setTimeout(() => resolve('frame:none'), 3000);
});
document.getElementById('open').addEventListener('click', () => {
  window.open('http://127.0.0.1:9/popup');
  location.href = 'mavocmd://probe/done?x=1';
});
(async () => {
  const out = [];
  out.push('init:' + (window.__probeInit || 0));
  out.push(await frameReport);
  out.push('ua:' + navigator.userAgent);
  for (const name of ['microphone', 'camera', 'geolocation']) {
    try { out.push(name + ':' + (await navigator.permissions.query({name})).state); }
    catch (e) { out.push(name + ':error'); }
  }
  try { await navigator.mediaDevices.getUserMedia({audio: true}); out.push('gum:ok'); }
  catch (e) { out.push('gum:' + e.name); }
  document.title = 'report|' + out.join('|');
})();
</script></body></html>"""

FRAME_PAGE = b"""<!doctype html><html><body><script>
parent.postMessage('frame:' + (window.__probeInit || 0), '*');
</script></body></html>"""


class ProbeSite(harness.FakeSite):
    def routes(self):
        routes = super().routes()
        routes["/probe"] = lambda h: self.send(h, 200, "text/html; charset=utf-8", PROBE_PAGE)
        routes["/frame"] = lambda h: self.send(h, 200, "text/html; charset=utf-8", FRAME_PAGE)
        return routes


class ShellWindowTest(unittest.TestCase):
    def test_handlers_and_permissions_of_a_window(self):
        with ProbeSite() as site, harness.Session() as session:
            session.install_url_handler()
            address = site.origin + "/probe"
            probe = session.start(address, program=harness.probe_path())
            log = lambda pattern, timeout=30: session.wait_for_log(r"\[INFO\] probe: " + pattern, timeout)

            log(r"navigation allowed " + address + "$")
            log(r"load started " + address + "$")
            log(r"load finished " + address + "$")
            report = log(r"title report\|(.*)$").group(1).split("|")
            fields = dict(item.split(":", 1) for item in report)
            self.assertEqual(fields["init"], "1", "the initialization script ran once, before the page")
            self.assertEqual(fields["ua"], "QuenmarProbe/1")
            self.assertEqual(fields["microphone"], "granted")
            self.assertEqual(fields["frame"], "0", "sub-frames get no initialization script")

            log(r"eval from a worker: queued$")
            log(r"title eval:42$")
            # A page opens windows only on a user's gesture: click the page.
            window = session.wait_for_window("^Quenmar probe$")
            session.x_tool("xdotool", "mousemove", "--window", window, "200", "200", "click", "1")
            log(r"new window refused http://127\.0\.0\.1:9/popup$")
            log(r"opened externally: yes$")
            harness.wait_until(lambda: session.opened_urls() == ["http://127.0.0.1:9/popup"], 10,
                               "the desktop's handler to get the address")
            log(r"navigation refused mavocmd://probe/done\?x=1$")
            self.assertEqual(len(session.window_ids(".")), 1, "no second window opened")
            self.assertFalse(site.requested("/popup"))

            hints = session.window_property(window, "WM_NORMAL_HINTS")
            self.assertIn("minimum size: 640 by 400", hints)
            probe.signal(signal.SIGTERM)
            self.assertEqual(probe.wait(20), 0)
            session.wait_for_log(r"probe: exit with 0$")
            self.assertNotIn("probe: exit request", session.log_text(), "a signal is no exit request")

    def test_close_requests_and_exit_requests_can_be_refused(self):
        with ProbeSite() as site, harness.Session() as session:
            probe = session.start(site.origin + "/", program=harness.probe_path())
            window = session.wait_for_window("^Quenmar probe$")
            session.wait_for_log(r"probe: load finished ")

            session.close_window(window)
            session.wait_for_log(r"probe: close of probe refused$")
            self.assertEqual(session.window_ids("^Quenmar probe$"), [window])

            session.close_window(window)
            session.wait_for_log(r"probe: close of probe allowed$")
            # The last window is gone: the shell asks to exit, and the
            # handler refuses the first request, so the process stays.
            session.wait_for_log(r"probe: exit request refused$")
            harness.wait_until(lambda: not session.window_ids("^Quenmar probe$"), 10, "the window to go")
            self.assertIsNone(probe.proc.poll())

            probe.signal(signal.SIGTERM)
            self.assertEqual(probe.wait(20), 0)
            session.wait_for_log(r"probe: exit with 0$")

    def test_restart_runs_the_same_program_again_with_the_same_arguments(self):
        with ProbeSite() as site, harness.Session() as session:
            mark = session.path("tmp") + "/restarted"
            address = site.origin + "/"
            probe = session.start(address, program=harness.probe_path(), env={"QUENMAR_PROBE_RESTART_MARK": mark})
            session.wait_for_log(r"probe: restarting$")
            session.wait_for_log(r"probe: exit request allowed$")
            session.wait_for_log(r"probe: exit with 2147483647$")
            harness.wait_until(lambda: session.log_text().count("probe: load finished " + address) == 2, 30,
                               "the restarted probe's page load")
            self.assertIsNone(probe.proc.poll(), "the restart replaced the process in place")
            # The restarted process holds the single-instance lock again.
            status, _ = session.run("second", program=harness.probe_path(), timeout=15)
            self.assertEqual(status, 0)
            session.wait_for_log(r'probe: second instance \[".*shell_probe", "second"\]$')
            probe.signal(signal.SIGTERM)
            self.assertEqual(probe.wait(20), 0)

    def test_a_window_created_hidden_loads_and_is_shown_later(self):
        with ProbeSite() as site, harness.Session() as session:
            address = site.origin + "/"
            session.start(address, program=harness.probe_path(), env={"QUENMAR_PROBE_HIDDEN": "1"})
            session.wait_for_log(r"probe: load finished " + address + "$")
            session.wait_for_log(r"probe: shown$")
            session.wait_for_window("^Quenmar probe$")


if __name__ == "__main__":
    harness.main()
