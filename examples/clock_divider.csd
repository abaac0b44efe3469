<CsoundSynthesizer>
; A clock divider: six outputs that pass every 2nd, 3rd, 4th, 5th, 8th and 16th clock pulse.
;   input 1    clock: each rising edge above 1 V counts a pulse
;   input 2    reset: a rising edge above 1 V starts the count again, so that the next pulse
;              comes out of every output
;   switch 1   press to reset too
;   output n   the pulses of input 1, 10 V for as long as each lasts, divided by 2, 3, 4, 5, 8
;              and 16 on outputs 1 to 6; the first pulse after a reset goes to all of them
;   light n    green while output n is high
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Clock", "in1.name"
chnset "Reset", "in2.name"
chnset "Reset", "s1.name"
chnset "Clock / 2", "out1.name"
chnset "Clock / 3", "out2.name"
chnset "Clock / 4", "out3.name"
chnset "Clock / 5", "out4.name"
chnset "Clock / 8", "out5.name"
chnset "Clock / 16", "out6.name"

; Output irow passes the pulses whose count is a multiple of idivisor.
opcode Divided, 0, iikk
  irow, idivisor, kcount, kclockhigh xin
  kout = (kclockhigh == 1 && kcount % idivisor == 0 ? 1 : 0)
  chnset kout * 10, sprintf("out%d", irow)
  chnset kout, sprintf("l%dg", irow)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Clock divider: clock in 1, reset in 2 or switch 1; outs 1-6 divide by 2, 3, 4, 5, 8, 16\n"
  kclock chnget "in1"
  kreset chnget "in2"
  kpress chnget "s1"
  ; The count of the pulse playing; -1 before the first one.
  kcount init -1
  if trigger(kreset, 1, 0) + trigger(kpress, 0.5, 0) > 0 then
    kcount = -1
  endif
  if trigger(kclock, 1, 0) == 1 then
    kcount += 1
  endif
  khigh = (kclock > 1 && kcount >= 0 ? 1 : 0)
  Divided 1, 2, kcount, khigh
  Divided 2, 3, kcount, khigh
  Divided 3, 4, kcount, khigh
  Divided 4, 5, kcount, khigh
  Divided 5, 8, kcount, khigh
  Divided 6, 16, kcount, khigh
  chnset kpress, "sl1r"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
