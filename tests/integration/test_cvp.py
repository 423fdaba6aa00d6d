"""CVP of the real server program: every data method over TCP, inside "GET /ZZCVPOP?op=" through
curl and as datagrams, byte for byte; no credentials and no HITS for CVP; the lift model driven
through CVP on a fast clock."""
import unittest

from harness import (LIFT_NAMES, LIFT_VARIABLES, ServerTestCase, Site, curl, cvp_get, cvp_list,
                     cvp_reply, cvp_result, cvp_tcp, cvp_udp, datagram, request, wait_for,
                     CVP_TCP_HEAD)

# A fixed start keeps the fast clocks away from midnight, where the seconds clock restarts.
MORNING = "2024-03-04T08:00:00"

# One sequence of requests and replies; {n} is a name of the transport's own, so the sequences of
# the three transports do not meet. Rows run in order: each builds on the store the rows above left.
SEQUENCE = [
    # (target after the method word, result, value line or None, why)
    (b"CVPPING ver=CVP/2.12", 0, b"CVP/2.12", "the version spoken"),
    (b"CVPPING ver=CVP/2.11", -20, b"CVP/2.12", "another version: refused, the value names ours"),
    (b"CVPGET var={n}", -5, None, "not created yet"),
    (b"CVPCREATE var={n}&val=a%20b", 0, None, "the value is decoded"),
    (b"CVPCREATE var={n}&val=x", -9, None, "exists already"),
    (b"CVPGET var={n}", 0, b"a b", "the decoded value"),
    (b"CVPSET var={n}&val=p&q+r", 0, None, "'&' in a value becomes a space, '+' stays"),
    (b"CVPGET var={n}", 0, b"p q+r", ""),
    (b"CVPSET var={n}&val=%09t%25%4A%4a", 0, None, "escapes; lower-case digits count 0"),
    (b"CVPGET var={n}", 0, b"%09t%%J@", "control bytes and '%' are escaped again"),
    (b"CVPSET var={n}&val=" + b"%%" * 64 + b"ZZZ", 0, None, "cut at 128 characters, then decoded"),
    (b"CVPGET var={n}", 0, b"%%" * 64, "64 '%' bytes, each escaped as two"),
    (b"CVPSET var={n}&val=" + b"w" * 200, 0, None, "stored as its first 128 characters"),
    (b"CVPGET var={n}", -7, None, "128 characters do not fit the reply's value buffer"),
    (b"CVPSET var={n}", -19, None, "no '&'"),
    (b"CVPSET var=NO{n}&val=1", -5, None, "no such variable"),
    (b"CVPCREATE var={n}", -19, None, "no '&'"),
    (b"CVPCREATE var=" + b"N" * 33 + b"&val=1", -14, None, "a name of 33 characters"),
    (b"CVPCREATE var={n}" + b"N" * 26 + b"&val=1", 0, None, "a name of 32 characters"),
    (b"CVPCREATE var={n} N&val=1", -13, None, "a name with a space (not sent by curl)"),
    (b"CVPDELETE var={n}" + b"N" * 26, 0, None, ""),
    (b"CVPLIST var=&idx=0", 0, b"CVP_INP0", "the lift's first variable"),
    (b"CVPLIST var=&idx=16", 0, b"{n}", "the first variable the test made follows the lift's"),
    (b"CVPLIST var=&idx=17", -5, None, "past the end"),
    (b"CVPLIST var=&idx=-1", -5, None, "a negative index"),
    (b"CVPLIST var=", -19, None, "no '&'"),
    (b"CVPDELETE var={n}", 0, None, ""),
    (b"CVPDELETE var={n}", -5, None, "deleted already"),
    (b"CVPGET var={n}", -5, None, ""),
]


def sequence_for(name):
    for target, code, value, why in SEQUENCE:
        line = target.replace(b"{n}", name)
        yield line, code, (value.replace(b"{n}", name) if value is not None else None), why


class CvpMethodsTest(ServerTestCase, unittest.TestCase):
    def setUp(self):
        self.start()

    def test_every_method_over_tcp(self):
        for line, code, value, why in sequence_for(b"TCPVAR"):
            with self.subTest(line=line, why=why):
                self.assertEqual(cvp_tcp(self.port, line + b" HTTP/1.0"), cvp_reply(code, value))

    def test_every_method_inside_a_get_through_curl(self):
        for line, code, value, why in sequence_for(b"GETVAR"):
            if line.count(b" ") > 1:
                continue   # a URL holds no space
            with self.subTest(line=line, why=why):
                method, target = line.split(b" ", 1)
                path = b"/ZZCVPOP?op=" + method + b"&" + target
                status, head, body = curl(self.port, path.decode("latin-1"))
                self.assertEqual(status, 0)
                self.assertEqual(head + body, cvp_reply(code, value))
        # A raw GET through the door is answered exactly like the method word itself.
        self.assertEqual(request(self.port, b"GET", b"/ZZCVPOP?op=CVPGET&var=FLOOR1"),
                         cvp_tcp(self.port, b"CVPGET var=FLOOR1 HTTP/1.0"))

    def test_every_method_as_datagrams(self):
        for line, code, value, why in sequence_for(b"UDPVAR"):
            with self.subTest(line=line, why=why):
                reply, sender = datagram(self.udp_port, line + b" HTTP/1.0\r\n\r\n")
                self.assertEqual(reply, cvp_reply(code, value, udp=True))
                self.assertEqual(sender, ("127.0.0.1", self.udp_port))  # from the CVP port

    def test_the_lift_variables_exist_at_start_with_their_initial_values(self):
        self.assertEqual(cvp_list(self.port), LIFT_NAMES)
        for name, value in LIFT_VARIABLES:
            with self.subTest(name=name):
                self.assertEqual(cvp_get(self.port, name.encode()), value.encode())

    def test_a_set_moves_the_variable_to_the_end_of_the_list(self):
        self.assertEqual(cvp_result(cvp_tcp(self.port, b"CVPSET var=CVP_INP3&val=X HTTP/1.0")),
                         (0, None))
        names = cvp_list(self.port)
        self.assertEqual(names, [n for n in LIFT_NAMES if n != "CVP_INP3"] + ["CVP_INP3"])


class CvpWithoutCredentialsTest(ServerTestCase, unittest.TestCase):
    def test_cvp_needs_no_credentials_and_never_counts_in_hits(self):
        site = Site()
        site.write("WEBFILES/hits.htm", "<!--#svar=\"HITS\" -->")
        site.write("pwd", "accesscontrol = /;everything;YWxpY2U6b25l\n")   # alice:one
        self.start(site)

        def hits():
            status, head, body = curl(self.port, "/hits.htm", "-u", "alice:one")
            self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
            return int(body)

        before = hits()
        self.assertTrue(request(self.port, b"GET", b"/hits.htm").startswith(
            b"HTTP/1.0 401 Access Denied\r\n"))           # pages do need them
        self.assertEqual(cvp_tcp(self.port, b"CVPCREATE var=OPEN&val=1 HTTP/1.0"), cvp_reply(0))
        self.assertEqual(curl(self.port, "/ZZCVPOP?op=CVPSET&var=OPEN&val=2"),
                         (0, CVP_TCP_HEAD, b"0\r\n\r\n"))
        self.assertEqual(request(self.port, b"GET", b"/ZZCVPOP?op=CVPGET&var=OPEN"),
                         cvp_reply(0, b"2"))
        self.assertEqual(cvp_udp(self.udp_port, b"CVPPING ver=CVP/2.12 HTTP/1.0"),
                         cvp_reply(0, b"CVP/2.12", udp=True))
        self.assertEqual(cvp_udp(self.udp_port, b"CVPDELETE var=OPEN HTTP/1.0"),
                         cvp_reply(0, udp=True))
        # Only the two page requests count: the one with credentials above and the refused one.
        self.assertEqual(hits(), before + 2)


class LiftTest(ServerTestCase, unittest.TestCase):
    def value(self, name):
        return cvp_get(self.port, name).decode()

    def test_calls_drive_the_lift_up_to_floor_3_and_back_down_to_floor_1(self):
        self.start(env={"OZNI_CLOCK_RATE": "20", "OZNI_CLOCK_START": MORNING})
        self.assertEqual(cvp_tcp(self.port, b"CVPSET var=CALL3&val=ON HTTP/1.0"), cvp_reply(0))
        seen = []

        def stopped_once():
            seen.append(int(self.value(b"POS")))
            return self.value(b"NUMOP") == "1"

        wait_for(stopped_once, timeout=60, what="the lift to stop at floor 3")
        self.assertEqual(seen, sorted(seen))                  # it only went up
        self.assertTrue(all(p % 2 == 0 and 0 <= p <= 20 for p in seen), seen)
        expected = {"POS": "20", "MOTORUP": "OFF", "MOTORDN": "OFF", "NUMOP": "1", "FLOOR1": "OFF",
                    "FLOOR2": "OFF", "FLOOR3": "ON", "CALL3": "OFF", "CVP_INP2": "ON",
                    "CVP_INP1": "OFF", "CVP_INP0": "OFF"}
        self.assertEqual({name: self.value(name.encode()) for name in expected}, expected)

        self.assertEqual(cvp_udp(self.udp_port, b"CVPSET var=CALL1&val=ON HTTP/1.0"),
                         cvp_reply(0, udp=True))
        wait_for(lambda: self.value(b"NUMOP") == "2", timeout=60, what="the lift back at floor 1")
        expected.update({"POS": "0", "NUMOP": "2", "FLOOR1": "ON", "FLOOR3": "OFF",
                         "CALL1": "OFF", "CVP_INP2": "OFF", "CVP_INP0": "ON"})
        self.assertEqual({name: self.value(name.encode()) for name in expected}, expected)
        self.assertEqual(sorted(cvp_list(self.port)), sorted(LIFT_NAMES))

    def test_hours_run_after_the_first_hour(self):
        self.start(env={"OZNI_CLOCK_RATE": "1200", "OZNI_CLOCK_START": MORNING})

        def counted():
            # By datagram: 1200 times faster, a connection's 10-second head deadline is 8 ms of
            # host time, which a loaded machine can spend between a client's connect and its
            # request; a datagram brings its request whole.
            code, hours = cvp_result(cvp_udp(self.udp_port, b"CVPGET var=HOURSSRUN HTTP/1.0"))
            self.assertEqual(code, 0)
            return hours.decode() if hours != b"0" else None

        # Polled far more often than an hour passes, so the first change seen is the first hour's.
        first = wait_for(counted, timeout=60, interval=0.01, what="the first hour")
        self.assertEqual(first, "9474")


if __name__ == "__main__":
    unittest.main()
