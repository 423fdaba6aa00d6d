"""The parts of bench/run, from the ground up:

    base       paths, the servers' names, the variables the workloads use, logging
    tools      the tools the run needs, the Release build, the C helpers, the tools' versions
    webfiles   the site every server serves
    wire       one request of each kind: an HTTP GET, a CVP line over TCP or UDP
    servers    starting a server process, waiting for its port, stopping it by its PID
    ours       the runs of our server, and starting one again after a stop
    peers      nginx, lighttpd, BusyBox httpd, the C ceilings, Redis, Mosquitto, the UDP echo, cvpbridge
    workloads  what is measured against which server
    measure    ab, wrk and the C clients in interleaved rounds; CPU, memory and idleness
    costs      what one request costs: heap calls, system calls, perf and callgrind profiles
    figures    medians of the rounds and how figures are written
    targets    the targets judged from one run's figures
    template   the page's prose, read from bench/results_template.md
    page       the results page
    plot       the latency plot

and the parts of bench/fleet, which starts a fleet of boxes instead:

    fleet_mqtt     a small MQTT client, and the dashboard that follows every box
    fleet_boxes    ports outside the ephemeral range, the brokers, the boxes, the two layouts
    fleet_measure  a set's way to the dashboard, a box killed, CPU, messages, TIME_WAIT, memory
    fleet_page     the fleet's section of the results page and its plot
"""
