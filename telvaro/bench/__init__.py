"""The benchmark suite (make bench), measuring apart from reporting:

- programs: the programs under comparison (console, floor, rostopic echo) and the meters on them;
- measure: each measurement, returning its record, and the sizes of a run;
- callgrind: where the console's instructions go, by function name;
- records: the records, and the one results file (JSON) they are saved in;
- figures: the report's figures from the records, by name;
- report: BENCHMARKS.md from templates/ and the figures;
- plots: gnuplot on the scripts in plots/.

The floor node (pose_floor.cpp) is built by the package's CMakeLists.txt with the tests' pose
publisher."""
