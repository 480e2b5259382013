"""The real parts a console test or benchmark needs, by concern:

- process: the run's scratch directory, free ports, bounded waits, stopping what was started;
- output: the console's bytes (start-up, key echo, pose lines) and their number format;
- console: the console node with its stdin and stdout on pseudo-terminals or pipes;
- graph: a private rosmaster, this process as a rospy peer, command-line peers;
- faults: held threads, peer processes, the native pose publisher, network namespaces;
- procfs: readings of a process from /proc.

Every wait has a limit, and everything started is stopped by pid, also when a test fails."""
