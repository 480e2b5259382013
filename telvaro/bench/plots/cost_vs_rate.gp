# CPU of each program against the pose rate, log-log, with the console's ceiling of one queue a
# pass. Set by plots.py: plots, work (directories), seconds, top_rate, cap.
set terminal pngcairo size 640,400 font "sans,10" noenhanced
set grid
set output plots . "/cost_vs_rate.png"
set title sprintf("CPU while poses come at a rate, %.1f s at each rate", seconds)
set xlabel "poses published per second"; set ylabel "CPU (% of one core)"
set logscale xy; set xrange [7:sprintf("%.0f", top_rate * 1.5) + 0]; set yrange [0.1:200]
set key top left; set xtics format "%.0f"
set arrow from cap,0.1 to cap,200 nohead dt 2 lc rgb "gray40"
set label sprintf("%.0f lines a second:\nthe console's ceiling", cap) at cap,0.25 left offset 0.5,0 tc rgb "gray40"
plot work . "/sweep-console.dat" using 1:2 with linespoints lw 2 pt 7 title "console", \
     work . "/sweep-baseline.dat" using 1:2 with linespoints lw 2 pt 5 title "baseline (no output, no key poll)", \
     work . "/sweep-echo.dat" using 1:2 with linespoints lw 2 pt 9 title "rostopic echo"
