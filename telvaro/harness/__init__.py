"""The real parts a console test or benchmark needs, by concern:

- paths: where everything run is (the tree, the build's console, pose source and baseline);
- process: the run's scratch directory, free ports, bounded waits, stopping what was started;
- output: the console's bytes (start-up, key echo, pose lines), their number format, its period
  and queue;
- console: the console node with its stdin and stdout on pseudo-terminals or pipes, or closed;
- graph: a private rosmaster and a relay in front of it that keeps what a node sends it, this
  process as a rospy peer and its recorders, a peer in a process of its own, command-line peers;
- pose_source: the native pose publisher that the fault tests and the bench drive;
- faults: held threads, hosts in network namespaces, a publisher that sends what it is told;
- hostile_peers: the client library's faults as probes to run by hand against a console (no test
  runs them);
- procfs: readings of a process from /proc (its descriptors among them, and the listening TCP
  sockets, read by libexec/listening_sockets.py), and a meter of its CPU time;
- checks: assertions that tests in more than one file share;
- fixtures: the suites' fixtures and hooks, which each suite's conftest imports.

Every wait has a limit, and everything started is stopped by pid, also when a test fails. The
harness imports nothing of the tests or the bench; both import it. Of the scripts' tools it takes
libexec/listening_sockets.py; none of them imports the harness."""
