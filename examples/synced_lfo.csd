<CsoundSynthesizer>
; An LFO that a clock can restart: each rising edge on input 1 begins a new cycle, so the
; LFO stays in step with a sequence.
;   input 1    sync: a rising edge above 1 V restarts the cycle
;   input 2    rate CV, 1 V per octave, added to knob 1
;   knob 1     rate: 0.05 Hz (0) to 50 Hz (1), 1.6 Hz in the middle
;   knob 2     shape: sine (0 to 1/4), triangle, saw up, square (3/4 to 1)
;   switch 1   hold to stop the LFO where it is
;   output 1   the LFO, -5 V to 5 V          output 2   the same, 0 V to 10 V
;   output 3   a 10 V trigger at the start of every cycle, synced or not
;   light 1    the LFO: green above the middle, red below
; A cycle starts with the sine and the triangle at 0 V rising, the square high, the saw at -5 V.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 32
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Sync", "in1.name"
chnset "Rate (V/oct)", "in2.name"
chnset "Rate", "k1.name"
chnset "Hz", "k1.unit"
chn_k "k1", 1, 3, 1.6, 0.05, 50
chnset "Shape", "k2.name"
chnset "Hold", "s1.name"
chnset "LFO", "out1.name"
chnset "LFO 0-10 V", "out2.name"
chnset "Cycle", "out3.name"

; The value of shape ishape (0 sine, 1 triangle, 2 saw up, 3 square) at phase kphase (0 to 1).
opcode Shape, k, kk
  kshape, kphase xin
  if kshape == 0 then
    kvalue = sin(2 * $M_PI * kphase)
  elseif kshape == 1 then
    kvalue = (kphase < 0.25 ? 4 * kphase : (kphase < 0.75 ? 2 - 4 * kphase : 4 * kphase - 4))
  elseif kshape == 2 then
    kvalue = 2 * kphase - 1
  else
    kvalue = (kphase < 0.5 ? 1 : -1)
  endif
  xout kvalue
endop

instr 1
  ; What the display shows while the script runs.
  prints "LFO: knob 1 rate (+ in 2 V/oct), knob 2 shape; in 1 restarts it; out 1 ±5 V, 2 0-10 V, 3 cycle\n"
  ksync  chnget "in1"
  kcv    chnget "in2"
  krate  = chnget:k("k1") * 2 ^ kcv
  kshape = min(floor(chnget:k("k2") * 4), 3)
  khold  chnget "s1"

  kphase init 0
  kcycle = 0
  if trigger(ksync, 1, 0) == 1 then
    kphase = 0
    kcycle = 1
  elseif khold < 0.5 then
    kphase += krate / kr
    if kphase >= 1 then
      kphase -= 1
      kcycle = 1
    endif
  endif

  klfo  Shape kshape, kphase
  ; interp joins one period's value to the next; the square and the saw keep their jumps.
  alfo  interp klfo * 5
  chnset alfo, "out1"
  chnset alfo + 5, "out2"
  chnset kcycle * 10, "out3"
  chnset limit(klfo, 0, 1), "l1g"
  chnset limit(-klfo, 0, 1), "l1r"
  chnset khold, "sl1b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
