<CsoundSynthesizer>
; Six LFOs, one a row, on outputs 1 to 6, each plus or minus 5 V.
;   knob n     rate of LFO n: 0.02 Hz (knob at 0) to 20 Hz (knob at 1)
;   switch n   hold to freeze LFO n where it is
;   light n    LFO n: green above 0 V, red below
; Shapes: 1 sine, 2 triangle, 3 square, 4 saw up, 5 saw down, 6 random steps.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 64
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Sine rate", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 0.63, 0.02, 20
chnset "Triangle rate", "k2.name"
chnset "Hz", "k2.unit"
chn_k "k2", 1, 3, 0.63, 0.02, 20
chnset "Square rate", "k3.name"
chnset "Hz", "k3.unit"
chn_k "k3", 1, 3, 0.63, 0.02, 20
chnset "Saw up rate", "k4.name"
chnset "Hz", "k4.unit"
chn_k "k4", 1, 3, 0.63, 0.02, 20
chnset "Saw down rate", "k5.name"
chnset "Hz", "k5.unit"
chn_k "k5", 1, 3, 0.63, 0.02, 20
chnset "Random rate", "k6.name"
chnset "Hz", "k6.unit"
chn_k "k6", 1, 3, 0.63, 0.02, 20
chnset "Freeze sine", "s1.name"
chnset "Freeze triangle", "s2.name"
chnset "Freeze square", "s3.name"
chnset "Freeze saw up", "s4.name"
chnset "Freeze saw down", "s5.name"
chnset "Freeze random", "s6.name"
chnset "Sine", "out1.name"
chnset "Triangle", "out2.name"
chnset "Square", "out3.name"
chnset "Saw up", "out4.name"
chnset "Saw down", "out5.name"
chnset "Random", "out6.name"

; One row: the LFO of shape ishape (the lfo opcode's numbers; -1 for random steps) whose rate
; and freeze come from the row's knob and switch.
opcode LfoRow, 0, ii
  irow, ishape xin
  kknob   chnget sprintf("k%d", irow)
  kfreeze chnget sprintf("s%d", irow)
  krate   = kknob
  ; A frozen LFO stops its phase by running at 0 Hz.
  krate   = (kfreeze > 0.5 ? 0 : krate)
  if ishape < 0 then
    klfo randh 5, krate
  else
    klfo lfo 5, krate, ishape
  endif
  ; interp joins one period's value to the next, so the outputs have no steps of 64 frames.
  aout interp klfo
  chnset aout, sprintf("out%d", irow)
  chnset limit(klfo / 5, 0, 1), sprintf("l%dg", irow)
  chnset limit(-klfo / 5, 0, 1), sprintf("l%dr", irow)
  chnset kfreeze, sprintf("sl%db", irow)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Six LFOs on outputs 1 to 6: knob n sets the rate of LFO n, hold switch n to freeze it\n"
  LfoRow 1, 0   ; sine
  LfoRow 2, 1   ; triangle
  LfoRow 3, 2   ; square
  LfoRow 4, 4   ; saw up
  LfoRow 5, 5   ; saw down
  LfoRow 6, -1  ; random steps
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
