<CsoundSynthesizer>
; A quantizer: rounds a 1 V per octave voltage to the nearest note of a scale.
;   input 1    the voltage to quantize, 1 V per octave
;   knob 1     scale: chromatic, major, minor, major pentatonic, minor pentatonic, whole tone
;              (six equal parts of the knob's turn, in that order)
;   knob 2     root: C (0) up to B (1), in semitone steps
;   output 1   the quantized voltage: 0 V is C, each semitone 1/12 V
;   output 2   a 10 V trigger, 5 ms long, each time the note changes
;   light 1    blue when the note is the scale's root, green otherwise; flashes with each change
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Pitch (V/oct)", "in1.name"
chnset "Scale", "k1.name"
chnset "Root", "k2.name"
chnset "Quantized (V/oct)", "out1.name"
chnset "Changed", "out2.name"

; Each scale's notes in semitones above its root, ending with the octave (12).
giChromatic ftgen 0, 0, -13, -2, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12
giMajor     ftgen 0, 0, -8, -2, 0, 2, 4, 5, 7, 9, 11, 12
giMinor     ftgen 0, 0, -8, -2, 0, 2, 3, 5, 7, 8, 10, 12
giMajorPent ftgen 0, 0, -6, -2, 0, 2, 4, 7, 9, 12
giMinorPent ftgen 0, 0, -6, -2, 0, 3, 5, 7, 10, 12
giWholeTone ftgen 0, 0, -7, -2, 0, 2, 4, 6, 8, 10, 12
giScales[]  fillarray giChromatic, giMajor, giMinor, giMajorPent, giMinorPent, giWholeTone

; The note of scale table kscale nearest to ksemitones (above the root, any octave).
opcode NearestNote, k, kk
  kscale, ksemitones xin
  koctave = floor(ksemitones / 12)
  krest   = ksemitones - koctave * 12
  kbest   = 0
  kindex  = 0
  while kindex < tableng:k(kscale) do
    knote = tablekt:k(kindex, kscale)
    if abs(knote - krest) < abs(kbest - krest) then
      kbest = knote
    endif
    kindex += 1
  od
  xout koctave * 12 + kbest
endop

instr 1
  ; What the display shows while the script runs.
  prints "Quantizer: in 1 V/oct to the nearest note; knob 1 scale, knob 2 root; out 2 trigger on change\n"
  kin     chnget "in1"
  kscale  = giScales[min(floor(chnget:k("k1") * 6), 5)]
  kroot   = round(chnget:k("k2") * 11)
  knote   NearestNote kscale, kin * 12 - kroot
  knote   += kroot
  kchange changed2 knote
  ktrigger init 0
  if kchange == 1 then
    ktrigger = 0.005
  endif
  ktrigger = max(ktrigger - 1 / kr, 0)
  chnset knote / 12, "out1"
  chnset (ktrigger > 0 ? 10 : 0), "out2"
  kisroot = ((knote - kroot) % 12 == 0 ? 1 : 0)
  chnset kisroot, "l1b"
  chnset max((1 - kisroot) * 0.4, (ktrigger > 0 ? 1 : 0)), "l1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
