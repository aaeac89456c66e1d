# SPDX-License-Identifier: MIT
# The peers' throughput as grouped bars, one panel a direction, from
# scripts/bench_peers.py's table:
#   gnuplot -e "data='bench-peers.tsv'; out='bench.svg'; note='...'" bench/bench_chart.gp
if (!exists("data") || !exists("out")) print "set data and out"; exit status 2
if (!exists("note")) note = ""

if (exists("png")) {
  set terminal pngcairo size 1200,820 enhanced font "DejaVu Sans,11" background rgb "white"
} else {
  set terminal svg size 1200,820 dynamic enhanced font "DejaVu Sans,12" background rgb "white"
}
set output out
set datafile separator "\t"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.9 border rgb "#333333"
set boxwidth 0.9
set logscale y 10
set yrange [10:100000]
set format y "%.0f"
set grid ytics lc rgb "#dddddd"
set ylabel "MB/s of input (log scale)"
set xtics nomirror
set ytics nomirror

array panel[4] = ["decoder: ISO-2022-JP-2004 → UTF-16", "decoder: ISO-2022-JP-2004 → UTF-8", \
                  "encoder: UTF-16 → ISO-2022-JP-2004", "encoder: UTF-8 → ISO-2022-JP-2004"]

set multiplot layout 2,2 margins 0.07,0.98,0.06,0.84 spacing 0.09,0.11 \
  title "The modules beside glibc's ISO-2022-JP-3, CPython's iso2022\\_jp\\_2004 and nkf, with a memcpy of the input as the ceiling\n{/*0.85 " . note . "}" font ",13"
# One key for all four panels, drawn with the first.
unset key
array series[5] = ["module", "glibc ISO-2022-JP-3", "CPython", "nkf (the whole command)", "memcpy"]
array colour[5] = ["#1f4e9c", "#e08a1e", "#3a9a4a", "#8a4fb0", "#a8a8a8"]
array left[5] = [0.19, 0.29, 0.455, 0.555, 0.77]
do for [k = 1:5] {
  set object k rect from screen left[k], 0.895 to screen left[k] + 0.018, 0.915 \
    fc rgb colour[k] fs solid 0.9 border rgb "#333333"
  set label k series[k] at screen left[k] + 0.024, 0.905 left font ",11"
}
# nkf converts to and from UTF-8 only.
do for [i = 0:3] {
  set title panel[i + 1] font ",12"
  if (i == 1) { unset for [k = 1:5] object k; unset for [k = 1:5] label k }
  if (i % 2 == 1) {
    plot data index i using 2:xtic(1) notitle lc rgb colour[1], \
         '' index i using 3 notitle lc rgb colour[2], \
         '' index i using 4 notitle lc rgb colour[3], \
         '' index i using 5 notitle lc rgb colour[4], \
         '' index i using 6 notitle lc rgb colour[5]
  } else {
    plot data index i using 2:xtic(1) notitle lc rgb colour[1], \
         '' index i using 3 notitle lc rgb colour[2], \
         '' index i using 4 notitle lc rgb colour[3], \
         '' index i using 6 notitle lc rgb colour[5]
  }
}
unset multiplot
