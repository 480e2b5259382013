"""The real parts a console test or benchmark needs, by concern:

- process: the run's scratch directory, free ports, bounded waits, stopping what was started;
- output: the console's bytes (start-up, key echo, pose lines), their number format, its period;
- console: the console node with its stdin and stdout on pseudo-terminals or pipes;
- graph: a private rosmaster, this process as a rospy peer and its recorders, a peer in a process
  of its own, command-line peers;
- faults: held threads, the native pose publisher, hosts in network namespaces;
- procfs: readings of a process from /proc;
- checks: assertions that tests in more than one file share.

Every wait has a limit, and everything started is stopped by pid, also when a test fails. The
fixtures that hand these to a test are in conftest.py."""
