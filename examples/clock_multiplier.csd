<CsoundSynthesizer>
; A clock multiplier: measures the time between the pulses of input 1 and fills it with 2, 3,
; 4 and 8 evenly spaced pulses.
;   input 1    clock: rising edges above 1 V; the multiplied clocks follow from the second edge
;   output 1   twice the clock          output 2   three times
;   output 3   four times               output 4   eight times
;   output 5   the clock itself, remade as a 10 V gate for the first half of each period
;   light n    green while output n is high
; Each output's pulses are 10 V for half their spacing. When the clock stops, the outputs stop
; at the end of the last measured period, rather than run on.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Clock", "in1.name"
chnset "Clock x 2", "out1.name"
chnset "Clock x 3", "out2.name"
chnset "Clock x 4", "out3.name"
chnset "Clock x 8", "out4.name"
chnset "Clock", "out5.name"

; Output irow: imultiple pulses across each clock period, at kphase (0 to 1) in the period.
opcode Multiplied, 0, iik
  irow, imultiple, kphase xin
  kcycles = kphase * imultiple
  kout = (kphase < 1 && kcycles - floor(kcycles) < 0.5 ? 1 : 0)
  chnset kout * 10, sprintf("out%d", irow)
  chnset kout, sprintf("l%dg", irow)
endop

instr 1
  ; What the display shows while the script runs.
  prints "Clock multiplier: clock in 1; outs 1-4 give 2, 3, 4 and 8 pulses per clock, out 5 the clock\n"
  kclock chnget "in1"
  ktime  timeinsts
  kperiod init 0.5       ; until two edges have come, half a second
  klast   init -1
  kphase  init 1
  if trigger(kclock, 1, 0) == 1 then
    if klast >= 0 then
      kperiod = ktime - klast
    endif
    klast  = ktime
    kphase = 0
  elseif kphase < 1 then
    kphase = min(kphase + 1 / (kperiod * kr), 1)
  endif
  Multiplied 1, 2, kphase
  Multiplied 2, 3, kphase
  Multiplied 3, 4, kphase
  Multiplied 4, 8, kphase
  Multiplied 5, 1, kphase
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
