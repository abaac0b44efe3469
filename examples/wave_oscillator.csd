<CsoundSynthesizer>
; An oscillator at 1 V per octave whose waveform knob sweeps sine, triangle, saw and square.
;   input 1    pitch, 1 V per octave: 0 V is middle C (261.63 Hz)
;   input 2    waveform CV: each 10 V sweeps the whole range, added to knob 2
;   knob 1     tune: two octaves down (0) to two up (1); in tune in the middle
;   knob 2     waveform: sine (0), triangle (1/3), saw (2/3), square (1), blended between
;   knob 3     level: 0 to 5 V peak (2.5 V in the middle)
;   output 1   the oscillator          output 2   a sine an octave below, at the same level
;   light 1    the waveform: blue for sine, through green, to red for square
; The shapes are kept to their first 32 harmonics, so high notes do not alias much.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Pitch (V/oct)", "in1.name"
chnset "Wave CV", "in2.name"
chnset "Tune", "k1.name"
chnset "Wave", "k2.name"
chnset "Level", "k3.name"
chnset "V", "k3.unit"
chn_k "k3", 1, 2, 2.5, 0, 5
chnset "Out", "out1.name"
chnset "Sub", "out2.name"

giSine   ftgen 0, 0, 8192, 10, 1
; Each shape drawn with straight lines, then band-limited to 32 harmonics. Their fundamentals
; are in phase with the sine (the saw starts half way up its ramp), so that a blend of two
; shapes is about as loud as either, where opposite fundamentals would cancel.
giRawTri ftgen 0, 0, 8192, -7, 0, 2048, 1, 4096, -1, 2048, 0
giRawSaw ftgen 0, 0, 8192, -7, 0, 4096, 1, 0, -1, 4096, 0
giRawSqr ftgen 0, 0, 8192, -7, 1, 4096, 1, 0, -1, 4096, -1
giTri    ftgen 0, 0, 8192, 30, giRawTri, 1, 32
giSaw    ftgen 0, 0, 8192, 30, giRawSaw, 1, 32
giSqr    ftgen 0, 0, 8192, 30, giRawSqr, 1, 32

; How much of the shape at position ishape (0 to 3) the waveform kwave (0 to 3) holds.
opcode ShapeWeight, k, ki
  kwave, ishape xin
  xout limit(1 - abs(kwave - ishape), 0, 1)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Oscillator: in 1 V/oct (0 V = C4), knob 1 tune, knob 2 wave, knob 3 level; out 2 sub\n"
  kvolts  chnget "in1"
  kwavecv chnget "in2"
  ktune   = (chnget:k("k1") - 0.5) * 4
  kwave   = limit(chnget:k("k2") + kwavecv / 10, 0, 1) * 3
  klevel  = portk(chnget:k("k3"), 0.005)

  kfreq   = 261.63 * 2 ^ (kvolts + ktune)
  ; One phase drives every shape, so the blends do not cancel each other.
  aphase  phasor kfreq
  aout    = tablei:a(aphase, giSine, 1) * ShapeWeight(kwave, 0)
  aout   += tablei:a(aphase, giTri, 1) * ShapeWeight(kwave, 1)
  aout   += tablei:a(aphase, giSaw, 1) * ShapeWeight(kwave, 2)
  aout   += tablei:a(aphase, giSqr, 1) * ShapeWeight(kwave, 3)
  chnset aout * a(klevel), "out1"
  chnset poscil(klevel, kfreq / 2, giSine), "out2"

  chnset kwave / 3, "l1r"
  chnset 1 - abs(kwave / 1.5 - 1), "l1g"
  chnset 1 - kwave / 3, "l1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
