# Lines printed in each pass of the loop during the flood, against the queue's size.
# Set by plots.py: plots, work (directories), rate, seconds, queue.
set terminal pngcairo size 640,400 font "sans,10" noenhanced
set grid
set output plots . "/flood_passes.png"
set title sprintf("Lines printed per pass, %d Hz flood for %.0f s", rate, seconds)
set xlabel "time since the first pose (s)"; set ylabel "lines in the pass"
set yrange [0:60]; set xrange [*:*]
plot work . "/passes.dat" using 1:2 with impulses lw 1 title "lines per pass", \
     queue with lines lw 2 lc rgb "red" title sprintf("queue size %d", queue)
