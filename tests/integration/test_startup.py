"""Start-up of the real server program: its banner and messages, every start-up failure that a
user can cause, the options, the 501 page, and Esc."""
import os
import socket
import unittest

from harness import Server, Site, exchange, free_port, SERVER_LINE

PAGE_501 = (b"HTTP/1.0 501 Not implemented\r\n" + SERVER_LINE + b"\r\n\r\n"
            b"<HTML>\r\n<H3>Server error: 501 Not implemented</H3></HTML>\r\n")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.site = Site()
        self.addCleanup(self.site.remove)

    def run_server(self, *args, name="ozniwebe", env=None):
        server = Server(self.site, name=name, args=args, env=env)
        self.addCleanup(server.kill)
        return server

    def test_banner_and_messages_in_order_then_esc_ends_with_status_0(self):
        server = self.run_server("-f")
        out = server.started()
        lines = out.splitlines()
        self.assertEqual(lines[0], "Ozni Brantor + Email 2.1 build 0912 (DOS)")
        self.assertEqual(lines[2], "Local IP: 127.0.0.1   CVP UDP Port: %d" % self.site.udp_port)
        self.assertEqual(lines[3], "Web files located in C:\\WEBFILES")
        self.assertEqual(lines[4], "Running in foreground mode")
        self.assertEqual(server.stop(), 0)

    def test_build_without_mail_names_itself(self):
        server = self.run_server("-f", name="ozniweb")
        self.assertTrue(server.started().startswith("Ozni Brantor 2.1 build 0912 (DOS)\n"))
        self.assertEqual(server.stop(), 0)

    def test_signal_ends_the_foreground_run_like_esc(self):
        server = self.run_server("-f")
        server.started()
        server.proc.terminate()
        self.assertEqual(server.wait()[0], 0)

    def test_unknown_method_gets_the_501_page_and_a_line_without_cr_gets_nothing(self):
        server = self.run_server("-f")
        server.started()
        self.assertEqual(exchange(self.site.http_port, b"FETCH / HTTP/1.0\r\n\r\n"), PAGE_501)
        self.assertEqual(exchange(self.site.http_port, b"GET / HTTP/1.0\n\n"), b"")
        # A client that connects and leaves without a word: no reply, and the next one is served.
        socket.create_connection(("127.0.0.1", self.site.http_port)).close()
        self.assertEqual(exchange(self.site.http_port, b"get / HTTP/1.0\r\n\r\n"), PAGE_501)
        self.assertEqual(server.stop(), 0)

    def test_options(self):
        cases = [
            # (arguments, exit status, a text the output must hold)
            (["-?"], 1, "Usage:\n  OZNIWEBE [options]\n\n  [options] = [-b]|[-d]|[-f]|[-?]\n"),
            (["-F"], 1, "Unknown option '-F'\nUsage:\n  OZNIWEBE [options]"),   # case matters
            (["/x"], 1, "Unknown option '-x'\n"),                                   # a slash works like a dash
            (["-fb", "-?"], 1, "Usage:"),                                           # further characters are ignored
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                server = self.run_server(*args)
                code, out, _ = server.wait()
                self.assertEqual(code, status)
                self.assertIn(text, out)
                self.assertNotIn("Running in", out)

    def test_later_option_wins_and_plain_words_are_ignored(self):
        server = self.run_server("-b", "word", "/f")
        self.assertIn("Running in foreground mode", server.started())
        self.assertEqual(server.stop(), 0)
        # Background mode goes resident: kept attached here, it ends at SIGTERM, not at Esc.
        server = self.run_server("-f", "-b", env={"OZNI_NODETACH": "1",
                                                  "OZNI_RUNDIR": self.site.path("run")})
        self.assertIn("Running in background mode", server.started())
        server.proc.terminate()
        self.assertEqual(server.wait()[0], 0)

    def test_start_up_failures_print_their_message(self):
        def lines_30():
            text = self.site.read("local.str").splitlines()
            self.site.write("local.str", "\n".join(text[:30]) + "\n")

        cases = [
            # (what the installation lacks, the message)
            ("pwd", "Error: missing or corrupt pwd file\n"),
            ("local.str", "Unable to open local.str\n"),
            ("30 lines", "Error: only 30 of 31 strings read from local.str\n"),
        ]
        for what, message in cases:
            with self.subTest(what=what):
                self.site.remove()
                self.site = Site()
                if what == "30 lines":
                    lines_30()
                else:
                    os.remove(self.site.path(what))
                server = self.run_server("-f")
                code, out, _ = server.wait()
                self.assertEqual(code, 1)
                self.assertIn(message + "Error: ozniweb not installed\n", out)

    def test_ports_in_use(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.site.http_port))
            holder.listen(1)
            code, out, _ = self.run_server("-f").wait()
            self.assertEqual(code, 1)
            self.assertIn("Can't bind socket\nError: ozniweb not installed\n", out)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
            holder.bind(("127.0.0.1", self.site.udp_port))
            code, out, _ = self.run_server("-f").wait()
            self.assertEqual(code, 1)
            self.assertIn("Can't bind CVP socket\nError: ozniweb not installed\n", out)

    def test_udp_port_0_opens_no_datagram_socket(self):
        self.site.write("ozni.cfg", self.site.read("ozni.cfg") + "cvp_udp_port = 0\n")
        server = self.run_server("-f")
        self.assertIn("CVP UDP Port: 0\n", server.started())
        self.assertEqual(server.stop(), 0)

    def test_network_that_cannot_start(self):
        # No address configured on an interface without one: the host form of BOOTP fails.
        env = {"OZNI_NETIF": "lo"}
        cfg = "\n".join(l for l in self.site.read("ozni.cfg").splitlines()
                        if not l.upper().startswith("MY_IP")) + "\nMY_IP = bootp\nBOOTPTO = 1\n"
        self.site.write("ozni.cfg", cfg)
        server = self.run_server("-f", env=env)
        code, out, err = server.wait(timeout=30)
        self.assertEqual(code, 1)
        self.assertIn("BOOTP failed\r\n", err)
        self.assertIn("TCP/IP not intitialzed; cannot continue\nError: ozniweb not installed\n", out)
        server = self.run_server("-f", env={"OZNI_NETIF": "no-such-interface0"})
        code, out, err = server.wait()
        self.assertEqual(code, 1)
        self.assertIn("NO PACKET DRIVER FOUND\r\nProgram halted\r\n", err)


if __name__ == "__main__":
    unittest.main()
