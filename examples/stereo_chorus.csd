<CsoundSynthesizer>
; A chorus: three copies of the input, each delayed by a slowly swaying time, so that they
; drift a little out of tune with it and with each other.
;   input 1    the sound, ±5 V
;   knob 1     rate of the sway: 0.05 Hz (0) to 5 Hz (1), 0.5 Hz in the middle
;   knob 2     depth: none (0) to ±8 ms (1)
;   knob 3     mix: dry only (0) to the copies only (1), half of each in the middle
;   output 1   left          output 2   right (the copies swaying the other way)
;   light 1    the sway: blue on one side, green on the other
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Rate", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 0.5, 0.05, 5
chnset "Depth", "k2.name"
chnset "ms", "k2.unit"
chn_k "k2", 1, 2, 4, 0, 8
chnset "Mix", "k3.name"
chnset "Left", "out1.name"
chnset "Right", "out2.name"

; One copy: ain through a delay of 12 ms, plus or minus kdepth seconds at krate Hz, its sway
; starting at iphase (0 to 1) of the cycle.
opcode Voice, a, akki
  ain, krate, kdepth, iphase xin
  asway  poscil kdepth, krate, -1, iphase
  adelay = 0.012 + asway
  xout vdelay3(ain, adelay * 1000, 40)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Chorus: in 1; knob 1 rate, 2 depth, 3 mix; out 1 left, out 2 right\n"
  ain    chnget "in1"
  krate  chnget "k1"
  kdepth = portk(chnget:k("k2") / 1000, 0.02)
  kmix   chnget "k3"
  avoice1 Voice ain, krate, kdepth, 0
  avoice2 Voice ain, krate * 1.1, kdepth, 1 / 3
  avoice3 Voice ain, krate * 0.9, kdepth, 2 / 3
  ; The right side hears the same voices with their sways turned over.
  avoice4 Voice ain, krate, -kdepth, 0
  avoice5 Voice ain, krate * 1.1, -kdepth, 1 / 3
  avoice6 Voice ain, krate * 0.9, -kdepth, 2 / 3
  aleft  = (avoice1 + avoice2 + avoice3) / 3
  aright = (avoice4 + avoice5 + avoice6) / 3
  chnset ain * a(1 - kmix) + aleft * a(kmix), "out1"
  chnset ain * a(1 - kmix) + aright * a(kmix), "out2"
  ksway  oscil 1, krate
  chnset limit(ksway, 0, 1), "l1g"
  chnset limit(-ksway, 0, 1), "l1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
