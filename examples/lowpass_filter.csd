<CsoundSynthesizer>
; A voltage-controlled filter: a 24 dB per octave low-pass with resonance, and a 12 dB per
; octave high-pass and band-pass at the same cutoff.
;   input 1    the sound to filter, ±5 V
;   input 2    cutoff CV, 1 V per octave, added to knob 1: each volt doubles the cutoff
;   knob 1     cutoff: 20 Hz (0) to 20 kHz (1), 640 Hz in the middle
;   knob 2     resonance: none (0) to the edge of ringing on its own (1)
;   output 1   low-pass          output 2   high-pass          output 3   band-pass
;   light 1    the cutoff: dark at 20 Hz, bright green at 20 kHz
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Cutoff (V/oct)", "in2.name"
chnset "Cutoff", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 640, 20, 20480
chnset "Resonance", "k2.name"
chnset "Low-pass", "out1.name"
chnset "High-pass", "out2.name"
chnset "Band-pass", "out3.name"

instr 1
  ; What the display shows while the script runs.
  prints "Filter: in 1 sound, in 2 cutoff V/oct; knob 1 cutoff, 2 resonance; out 1 LP, 2 HP, 3 BP\n"
  ; The filters work on ±1, so that the ladder's soft clipping starts where a 5 V sound peaks.
  ain     = chnget:a("in1") / 5
  kcv     chnget "in2"
  kres    chnget "k2"
  koctave = log(chnget:k("k1") / 20) / log(2) + kcv
  kcutoff = limit(20 * 2 ^ koctave, 10, sr * 0.45)
  kcutoff portk kcutoff, 0.002

  alow    moogladder ain, kcutoff, kres * 0.95
  ; The state-variable filter's Q from 0.5 (none) to 20.
  alowsv, aband, ahigh zdf_2pole_mode ain, kcutoff, 0.5 + kres * 19.5
  chnset alow * 5, "out1"
  chnset ahigh * 5, "out2"
  chnset aband * 5, "out3"
  chnset limit(koctave / 10, 0, 1), "l1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
