<CsoundSynthesizer>
<CsOptions>
</CsOptions>
<CsInstruments>
; Some weight at its start and in every period: six vco2 oscillators, whose wave tables
; Csound builds at the first note, into a moogladder filter that knob 1 opens.
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

instr 1
  kcutoff = 300 + chnget:k("k1") * 3000
  a1 vco2 0.1, 110
  a2 vco2 0.1, 110.6
  a3 vco2 0.1, 164.8
  a4 vco2 0.1, 165.5
  a5 vco2 0.1, 220.3
  a6 vco2 0.1, 219.7
  afiltered moogladder a1 + a2 + a3 + a4 + a5 + a6, kcutoff, 0.4
  chnset afiltered * 5, "out1"
endin
</CsInstruments>
<CsScore>
i1 0 3600
</CsScore>
</CsoundSynthesizer>
