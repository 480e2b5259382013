"""The benchmark suite (make bench), measuring apart from reporting:

- measuring: programs (the console, the baseline, rostopic echo; strace on them), measure (each
  measurement, its series, and the plan), callgrind (instructions by function name);
- results: the one results file, metadata and raw series, read back loud;
- reporting: stats (the one statistics), report (BENCHMARKS.md from templates/BENCHMARKS.md.j2),
  plots (gnuplot on plots/), compare (two results files side by side).

The baseline node (baseline.cpp) is built by the package's CMakeLists.txt with the pose source."""
