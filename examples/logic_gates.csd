<CsoundSynthesizer>
; Logic on two gates: AND, OR, XOR, NOT, NAND and a flip-flop. A gate is high above 1 V.
;   input 1    gate A          input 2    gate B
;   output 1   A and B          output 2   A or B          output 3   A xor B (one, not both)
;   output 4   not A            output 5   not (A and B)
;   output 6   a flip-flop: each rising edge of A turns it over, so it runs at half A's rate;
;              a rising edge of B sets it low
;   every output is 10 V when true, 0 V when false
;   light n    green while output n is high
;   switch 1   hold to force A high          switch 2   hold to force B high
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Gate A", "in1.name"
chnset "Gate B", "in2.name"
chnset "Force A", "s1.name"
chnset "Force B", "s2.name"
chnset "A and B", "out1.name"
chnset "A or B", "out2.name"
chnset "A xor B", "out3.name"
chnset "Not A", "out4.name"
chnset "A nand B", "out5.name"
chnset "Flip-flop", "out6.name"

; Output irow: 10 V while ktrue is 1.
opcode Gate, 0, ik
  irow, ktrue xin
  chnset ktrue * 10, sprintf("out%d", irow)
  chnset ktrue, sprintf("l%dg", irow)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Logic: gates on in 1 (A) and in 2 (B); out 1 AND, 2 OR, 3 XOR, 4 NOT A, 5 NAND, 6 flip-flop\n"
  kina    chnget "in1"
  kinb    chnget "in2"
  ka      = (kina > 1 || chnget:k("s1") > 0.5 ? 1 : 0)
  kb      = (kinb > 1 || chnget:k("s2") > 0.5 ? 1 : 0)
  kflip   init 0
  if trigger(kb, 0.5, 0) == 1 then
    kflip = 0
  elseif trigger(ka, 0.5, 0) == 1 then
    kflip = 1 - kflip
  endif
  Gate 1, ka * kb
  Gate 2, max(ka, kb)
  Gate 3, (ka != kb ? 1 : 0)
  Gate 4, 1 - ka
  Gate 5, 1 - ka * kb
  Gate 6, kflip
  chnset ka, "sl1g"
  chnset kb, "sl2g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
