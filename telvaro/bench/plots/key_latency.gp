# Key latency: the share of keys at or below each latency, against the bound of one period and
# the pass time. Set by plots.py: plots, work (directories), keys, bound, lat_max.
set terminal pngcairo size 640,400 font "sans,10" noenhanced
set grid
set output plots . "/key_latency.png"
set title sprintf("Key latency: write to the pty until mode_change arrives (%d keys)", keys)
set xlabel "latency (ms)"; set ylabel "keys at or below (%)"
set yrange [0:105]; set xrange [0:(lat_max * 1.1 > bound * 1.2 ? lat_max * 1.1 : bound * 1.2)]
set arrow from bound,0 to bound,105 nohead lw 2 lc rgb "red"
set label sprintf("bound %.1f ms", bound) at bound,50 right offset -1,0 tc rgb "red"
plot work . "/latency.dat" using 1:2 with steps lw 2 title "measured"
