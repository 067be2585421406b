# CPU a device-tick against the number of devices, from bench_scale's DATA:
#   gnuplot -e "data='scale.tsv'; out='docs/scale.png'" bench/scale_plot.gp
set terminal pngcairo size 900,540 font "Liberation Sans,11"
set output out
set title "CPU a device-tick (one device asked its outputs, inputs and counters once)"
set xlabel "devices (100 and 1,000 at 100 ms, 10,000 at 1 s: the same request rate from 1,000 on)"
set ylabel "microseconds of CPU"
set logscale x
set xtics ("100" 100, "1,000" 1000, "10,000" 10000)
set xrange [70:14000]
set yrange [0:*]
set grid ytics
set key bottom right
plot data using 1:2 with linespoints lw 2 pt 7 title "bare epoll poller (no decoding, no output)", \
     data using 1:3 with linespoints lw 2 pt 5 title "ostrak poll (JSON lines)", \
     data using 1:4 with linespoints lw 2 pt 9 title "ostrak-bridge (MQTT with discovery, HTTP)", \
     data using 1:5 with linespoints lw 2 pt 11 title "ostrak-bridge, Sparkplug B as well"
