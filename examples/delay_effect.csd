<CsoundSynthesizer>
; An echo on input 1.
;   input 1    the sound to echo
;   knob 1     delay time: 10 ms (0) to 1 s (1), 0.1 s in the middle
;   knob 2     feedback: none to 95 %, each echo that much quieter than the one before
;   knob 3     mix: dry only (knob at 0) to echoes only (knob at 1)
;   switch 1   hold to freeze: the echoes repeat without fading and the input is left out
;   output 1   the mix          output 2   the echoes alone
;   light 1    the level of output 1: green, turning red above 5 V
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Time", "k1.name"
chnset "s", "k1.unit"
chn_k "k1", 1, 3, 0.1, 0.01, 1
chnset "Feedback", "k2.name"
chnset "Mix", "k3.name"
chnset "Freeze", "s1.name"
chnset "Mix", "out1.name"
chnset "Echoes", "out2.name"

instr 1
  ; What the display shows while the script runs.
  prints "Echo on input 1: knob 1 time, knob 2 feedback, knob 3 mix; hold switch 1 to freeze\n"
  ain     chnget "in1"
  itime   chnget "k1"
  ktime   chnget "k1"
  kfeed   = chnget:k("k2") * 0.95
  kmix    chnget "k3"
  kfreeze chnget "s1"
  if kfreeze > 0.5 then
    kfeed = 1
    ain   = 0
  endif

  ; Glide the delay time, so that turning the knob bends the pitch instead of clicking; the
  ; glide starts at the knob's time, so that the first echoes after a start come on time.
  atime   interp portk(ktime, 0.1, itime), 0, 0, itime
  abuffer delayr 1.1
  aecho   deltapi atime
          delayw ain + aecho * kfeed

  aout = ain * (1 - kmix) + aecho * kmix
  chnset aout, "out1"
  chnset aecho, "out2"

  ; The light follows the peaks of output 1, falling back at 20 V a second.
  kpeak   init 0
  kpeak   = max(max_k(aout, 1, 1), kpeak - 20 / kr)
  chnset (kpeak > 5 ? 0 : kpeak / 5), "l1g"
  chnset (kpeak > 5 ? 1 : 0), "l1r"
  chnset kfreeze, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
