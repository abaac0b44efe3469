<CsoundSynthesizer>
; A voltage-controlled amplifier with a linear or an audio-taper response.
;   input 1    the sound, any level
;   input 2    gain CV: 0 V closed to 10 V fully open, added to knob 1 (10 V is a whole knob)
;   knob 1     gain with no CV: closed (0) to open (1)
;   knob 2     response: linear (0) to audio taper (1), blended between; the taper is the
;              cube of the linear gain, so half way gives an eighth (18 dB down)
;   output 1   input 1 times the gain          output 2   the gain as 0 to 10 V
;   light 1    the gain, green
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "In", "in1.name"
chnset "Gain CV", "in2.name"
chnset "Gain", "k1.name"
chnset "Response", "k2.name"
chnset "Out", "out1.name"
chnset "Gain", "out2.name"

instr 1
  ; What the display shows while the script runs.
  prints "VCA: in 1 times gain; gain = knob 1 + in 2 / 10 V; knob 2 linear to taper; out 2 gain\n"
  ain     chnget "in1"
  acv     chnget "in2"
  koffset chnget "k1"
  kcurve  chnget "k2"
  ; The CV works at audio rate, so the VCA can do amplitude modulation as well as envelopes.
  alinear = limit(acv / 10 + a(portk(koffset, 0.005)), 0, 1)
  again   = alinear * (1 - kcurve) + alinear * alinear * alinear * kcurve
  chnset ain * again, "out1"
  chnset again * 10, "out2"
  chnset k(again), "l1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
