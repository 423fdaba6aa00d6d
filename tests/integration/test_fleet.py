"""The fleet that bench/fleet measures, with a few boxes: each a real server with its cvpbridge, and
real Mosquitto brokers, in both layouts (every bridge on one broker; site brokers joined by
Mosquitto's bridge to a central one). The dashboard on the central broker sees every box online
with its values; a set published for one box changes that box's server and its var message only,
through whichever site it belongs to; a box whose server, or whose bridge, is killed is seen
offline while the others stay online; and every other server and bridge ends cleanly at SIGTERM."""
import os
import shutil
import signal
import sys
import tempfile
import unittest

from harness import BIN_DIR, SITE_DIR, SOURCE_DIR, binary, free_port

sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
from benchkit.fleet_boxes import SET_VAR, Fleet, cvp_value  # noqa: E402
from benchkit.fleet_mqtt import Dashboard  # noqa: E402

LIMIT = 20.0   # seconds anything may take to travel through the fleet on a loaded machine


@unittest.skipUnless(os.path.exists(binary("cvpbridge")) and os.path.exists(binary("ozniweb")),
                     "ozniweb or cvpbridge was not built (cvpbridge needs libmosquitto-dev)")
@unittest.skipUnless(shutil.which("mosquitto"), "mosquitto is not installed: the fleet needs real brokers "
                                                "(apt-get install mosquitto)")
class FleetLayoutTest(unittest.TestCase):
    def start_fleet(self, layout, n, site_size):
        workdir = tempfile.mkdtemp(prefix="ozni-fleet-")
        self.addCleanup(shutil.rmtree, workdir, ignore_errors=True)
        fleet = Fleet(layout, n, BIN_DIR, workdir, free_port, SITE_DIR, site_size=site_size)
        self.addCleanup(fleet.stop)
        dash = fleet.start_brokers(Dashboard)
        self.addCleanup(dash.close)
        fleet.start_boxes()
        seen = dash.wait(lambda: len(dash.online(fleet.boxes)) == n
                         and all(dash.value(b, SET_VAR) == "0" for b in fleet.boxes), LIMIT)
        self.assertTrue(seen, "%s: the dashboard saw %r" % (layout, dash.status))
        self.assertEqual(len(fleet.sites), 0 if layout == "one" else 2)
        return fleet, dash

    def values(self, fleet, dash):
        """Each box's SETPOINT at its server and at the dashboard."""
        return ({b: cvp_value(box.port, SET_VAR) for b, box in fleet.boxes.items()},
                {b: dash.value(b, SET_VAR) for b in fleet.boxes})

    def check_sets(self, fleet, dash):
        expected = {b: "0" for b in fleet.boxes}
        for box in sorted(fleet.boxes):
            value = "to-" + box
            dash.publish_set(box, SET_VAR, value)
            self.assertTrue(dash.wait(lambda: dash.value(box, SET_VAR) == value, LIMIT),
                            "the set of %s did not come back" % box)
            expected[box] = value
            self.assertEqual(self.values(fleet, dash), (expected, expected), "after the set of " + box)

    def check_kills(self, fleet, dash):
        """The first box's server and the last box's bridge (in another site) are killed."""
        names = sorted(fleet.boxes)
        victims = [(names[0], "server"), (names[-1], "bridge")]
        for name, kind in victims:
            proc = getattr(fleet.boxes[name], kind)
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
            self.assertTrue(dash.wait(lambda: dash.status[name][0] == "offline", LIMIT),
                            "%s was not seen offline after its %s was killed" % (name, kind))
        self.assertEqual(sorted(dash.online(fleet.boxes)), names[1:-1])
        return victims

    def check_ends(self, fleet, killed):
        """Every server and bridge that was not killed ends at SIGTERM with status 0."""
        fleet.stop()
        ends = {(name, kind): proc.returncode for name, box in fleet.boxes.items()
                for kind, proc in (("server", box.server), ("bridge", box.bridge)) if (name, kind) not in killed}
        self.assertEqual(ends, {key: 0 for key in ends})

    def check_layout(self, layout, n, site_size):
        fleet, dash = self.start_fleet(layout, n, site_size)
        self.check_sets(fleet, dash)
        killed = self.check_kills(fleet, dash)
        self.check_ends(fleet, killed)

    def test_one_broker(self):
        self.check_layout("one", 3, site_size=50)

    def test_site_brokers_joined_to_a_central_one(self):
        # Two sites of two boxes: the first and the last box are in different sites.
        self.check_layout("sites", 4, site_size=2)


if __name__ == "__main__":
    unittest.main()
