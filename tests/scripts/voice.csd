<CsoundSynthesizer>
<CsOptions>
</CsOptions>
<CsInstruments>
; One synthesizer voice at a short period: pitch on input 1 (1 V an octave above 65.4 Hz),
; gate on input 2 (on above 1 V), a saw and a pulse into a moogladder whose cutoff follows the
; envelope and knob 1; the voice on output 1, the envelope on output 2.
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

instr 1
  apitch chnget "in1"
  agate chnget "in2"
  kpitch downsamp apitch
  kgate downsamp agate
  kenv portk kgate > 1 ? 1 : 0, 0.01
  kfreq = 65.4 * 2 ^ kpitch
  asaw vco2 0.4, kfreq
  apulse vco2 0.3, kfreq * 1.005, 2, 0.3
  kcutoff = 200 + kenv * 3000 * (0.5 + chnget:k("k1"))
  afiltered moogladder asaw + apulse, kcutoff, 0.5
  chnset afiltered * kenv * 5, "out1"
  chnset a(kenv) * 5, "out2"
endin
</CsInstruments>
<CsScore>
i1 0 3600
</CsScore>
</CsoundSynthesizer>
