# chart.gp: draws docs/benchmarks.png for scripts/bench: bits per pixel against compress speed
# (log scale), one point per codec setting.
# gnuplot -e "datafile='...'; outfile='...'; subtitle='...'; threads=0|1" bench/chart.gp
# datafile columns (tab-separated): "label", bpp, compress MP/s, family (talvex, talvex-mt, peer).
# Peer labels go right of their points, one-thread talvex labels left, multi-threaded ones right.
if (!exists("datafile")) datafile = 'build/bench-work/chart.dat'
if (!exists("outfile")) outfile = 'docs/benchmarks.png'
if (!exists("subtitle")) subtitle = ''
if (!exists("threads")) threads = 1

set terminal pngcairo size 1400,900 enhanced font 'Sans,12' background '#ffffff'
set output outfile
set datafile separator "\t"
set title "Lossless photographs: size against compress speed (one core unless marked)\n{/*0.8 ".subtitle."; whole processes; lower right is better}"
set xlabel "compress speed, MP/s (log scale)"
set ylabel "bits per pixel (24 = uncompressed)"
set logscale x 10
set format x "%g"
set grid xtics ytics mxtics lc rgb '#dddddd'
set key top right box opaque
set offsets graph 0.06, graph 0.22, graph 0.08, graph 0.05
set style line 1 lc rgb '#c0392b' pt 7 ps 1.8
set style line 2 lc rgb '#e67e22' pt 5 ps 1.6
set style line 3 lc rgb '#2c6fbb' pt 9 ps 1.6

fam(f, want) = (strcol(4) eq want) ? column(f) : NaN
plot datafile using (fam(3, "talvex")):2 with points ls 1 title (threads ? "talvex, one thread" : "talvex (one thread)"), \
     '' using (fam(3, "talvex-mt")):2 with points ls 2 title (threads ? "talvex, default threads" : ""), \
     '' using (fam(3, "peer")):2 with points ls 3 title "peer codecs, one core", \
     '' using (fam(3, "peer")):2:1 with labels left offset 1.2,0.45 font 'Sans,10' notitle, \
     '' using (fam(3, "talvex")):2:1 with labels right offset -1.2,0 font 'Sans,10' notitle, \
     '' using (fam(3, "talvex-mt")):2:1 with labels left offset 1.2,0 font 'Sans,10' notitle
