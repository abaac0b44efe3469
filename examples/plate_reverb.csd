<CsoundSynthesizer>
; A stereo reverb on a mono input: a network of eight delay lines that feed each other.
;   input 1    the sound, ±5 V
;   knob 1     size: a small room (0) to a hall that rings for many seconds (1)
;   knob 2     damping: bright (0) to dark (1), the tail losing its highs faster
;   knob 3     mix: dry only (0) to reverb only (1), half of each in the middle
;   switch 1   hold to let the tail ring on and on (and keep the input out of it)
;   output 1   left          output 2   right
;   light 1    the level of the reverb: green, turning red above 5 V
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Size", "k1.name"
chnset "Damping", "k2.name"
chnset "Mix", "k3.name"
chnset "Hold", "s1.name"
chnset "Left", "out1.name"
chnset "Right", "out2.name"

instr 1
  ; What the display shows while the script runs.
  prints "Reverb: in 1 mono; knob 1 size, 2 damping, 3 mix; hold switch 1 to ring on; out 1 L, 2 R\n"
  ain    chnget "in1"
  ksize  = 0.6 + chnget:k("k1") * 0.38
  kdark  = 16000 * 0.05 ^ chnget:k("k2")
  kmix   chnget "k3"
  khold  chnget "s1"
  if khold > 0.5 then
    ksize = 1
  endif
  asend  = ain * a(1 - khold)
  aleft, aright reverbsc asend, asend, ksize, kdark
  chnset ain * a(1 - kmix) + aleft * a(kmix), "out1"
  chnset ain * a(1 - kmix) + aright * a(kmix), "out2"
  ; The light follows the peaks of the reverb on either side, falling back at 20 V a second.
  kpeak  init 0
  kpeak  = max(max_k(aleft, 1, 1), max_k(aright, 1, 1), kpeak - 20 / kr)
  chnset (kpeak > 5 ? 0 : kpeak / 5), "l1g"
  chnset (kpeak > 5 ? 1 : 0), "l1r"
  chnset khold, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
