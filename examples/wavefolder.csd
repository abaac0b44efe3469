<CsoundSynthesizer>
; A wavefolder: the louder the sound is driven, the more often it folds back from ±5 V,
; adding bright harmonics without getting louder.
;   input 1    the sound, ±5 V
;   input 2    drive CV: each 10 V adds a whole knob 1, so an envelope can sweep the timbre
;   knob 1     drive: 1 times (0, no folding for a 5 V sound) to 8 times (1)
;   knob 2     symmetry: shifts the sound up or down before folding, up to ±5 V (none in the middle)
;   output 1   folded with sharp corners (a triangle fold)
;   output 2   folded smoothly (a sine fold), softer and rounder
;   light 1    how hard it folds: green at none, red at full drive
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Drive CV", "in2.name"
chnset "Drive", "k1.name"
chnset "Symmetry", "k2.name"
chnset "V", "k2.unit"
chn_k "k2", 1, 2, 0, -5, 5
chnset "Sharp", "out1.name"
chnset "Smooth", "out2.name"

instr 1
  ; What the display shows while the script runs.
  prints "Wavefolder: in 1 sound, knob 1 drive (+ in 2 CV), knob 2 symmetry; out 1 sharp, out 2 smooth\n"
  ain    chnget "in1"
  kcv    chnget "in2"
  kfold  = limit(chnget:k("k1") + kcv / 10, 0, 1)
  kdrive = portk(8 ^ kfold, 0.005)
  kbias  = portk(chnget:k("k2") / 5, 0.005)

  ax     = ain / 5 * a(kdrive) + a(kbias)
  ; Between -1 and 1 the sound passes as it is; beyond, it is reflected back, again and again.
  asharp = abs(wrap(ax - 1, 0, 4) - 2) - 1
  ; The sine fold bends already inside that range, and is the same at the peaks.
  asmooth = sin(ax * $M_PI / 2)
  chnset asharp * 5, "out1"
  chnset asmooth * 5, "out2"
  chnset kfold, "l1r"
  chnset 1 - kfold, "l1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
