<CsoundSynthesizer>
; An oscillator tuned by knob, with its pitch shown on a light.
;   knob 1     coarse pitch: five octaves up from 55 Hz
;   knob 2     fine tune: a semitone down or up (middle is in tune)
;   knob 3     level, 0 to 5 V peak
;   input 1    pitch, 1 V per octave, added to the knobs
;   output 1   sine          output 2   saw          output 3   square
;   output 4   the pitch as 1 V per octave (0 V is 55 Hz)
;   light 1    the pitch: blue at the bottom, through green, to red at the top
;   switch 1   hold for a sub-octave on outputs 1 to 3
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Pitch (V/oct)", "in1.name"
chnset "Coarse", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 311, 55, 1760
chnset "Fine", "k2.name"
chnset "Level", "k3.name"
chnset "V", "k3.unit"
chn_k "k3", 1, 2, 2.5, 0, 5
chnset "Sub-octave", "s1.name"
chnset "Sine", "out1.name"
chnset "Saw", "out2.name"
chnset "Square", "out3.name"
chnset "Pitch (V/oct)", "out4.name"

instr 1
  ; What the display shows while the script runs.
  prints "Oscillator: knob 1 pitch, 2 fine, 3 level; input 1 adds 1 V/oct; switch 1 sub-octave\n"
  kcoarse chnget "k1"
  kfine   chnget "k2"
  klevel  chnget "k3"
  ksub    chnget "s1"
  kvolts  chnget "in1"

  koctave = log(kcoarse / 55) / log(2) + (kfine - 0.5) * 2 / 12 + kvolts
  ; A short glide, so that knob steps do not click.
  koctave portk koctave, 0.005
  kfreq   = 55 * 2 ^ (koctave - ksub)
  kamp    portk klevel, 0.005

  chnset poscil(kamp, kfreq), "out1"
  ; vco2's band-limited saw and square overshoot at their edges by up to a fifth of their
  ; amplitude: 0.83 of it keeps their peaks within the level.
  chnset vco2(kamp * 0.83, kfreq), "out2"
  chnset vco2(kamp * 0.83, kfreq, 10), "out3"
  chnset koctave, "out4"

  kposition limit koctave / 5, 0, 1
  chnset kposition, "l1r"
  chnset 1 - abs(kposition * 2 - 1), "l1g"
  chnset 1 - kposition, "l1b"
  chnset ksub, "sl1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
