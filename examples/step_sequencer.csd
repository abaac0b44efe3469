<CsoundSynthesizer>
; Six-step sequencer.
;   input 1    clock: each rising edge above 1 V moves to the next step; when no edge has
;              come for a second the sequencer runs on its own, four steps a second, and the
;              next edge starts the sequence again from step 1
;   knob n     pitch of step n, 0 to 2 octaves
;   switch n   turns step n on or off; its light is green while on, white while playing
;              (magenta when the playing step is off)
;   output 1   gate, 10 V for the first half of each step that is on
;   output 2   pitch, 1 V per octave, held through the step
;   output 3   a 10 V trigger at the start of the sequence, for chaining
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Clock", "in1.name"
chnset "Step 1 pitch", "k1.name"
chnset "V", "k1.unit"
chn_k "k1", 1, 2, 1, 0, 2
chnset "Step 2 pitch", "k2.name"
chnset "V", "k2.unit"
chn_k "k2", 1, 2, 1, 0, 2
chnset "Step 3 pitch", "k3.name"
chnset "V", "k3.unit"
chn_k "k3", 1, 2, 1, 0, 2
chnset "Step 4 pitch", "k4.name"
chnset "V", "k4.unit"
chn_k "k4", 1, 2, 1, 0, 2
chnset "Step 5 pitch", "k5.name"
chnset "V", "k5.unit"
chn_k "k5", 1, 2, 1, 0, 2
chnset "Step 6 pitch", "k6.name"
chnset "V", "k6.unit"
chn_k "k6", 1, 2, 1, 0, 2
chnset "Step 1 on", "s1.name"
chnset "Step 2 on", "s2.name"
chnset "Step 3 on", "s3.name"
chnset "Step 4 on", "s4.name"
chnset "Step 5 on", "s5.name"
chnset "Step 6 on", "s6.name"
chnset "Gate", "out1.name"
chnset "Pitch (V/oct)", "out2.name"
chnset "Start", "out3.name"

; One step: reads its switch and knob and shows itself on its switch light.
; Returns whether the step is on and its pitch.
opcode Step, kk, ik
  istep, kplaying xin
  kon init 1
  kpress chnget sprintf("s%d", istep)
  if trigger(kpress, 0.5, 0) == 1 then
    kon = 1 - kon
  endif
  kknob chnget sprintf("k%d", istep)
  chnset kplaying, sprintf("sl%dr", istep)
  chnset max(kon * 0.6, kplaying * kon), sprintf("sl%dg", istep)
  chnset kplaying, sprintf("sl%db", istep)
  xout kon, kknob
endop

instr 1
  ; What the display shows while the script runs.
  prints "Six steps: knob n pitch, switch n on/off. Out 1 gate, out 2 pitch, out 3 start; clock in 1\n"
  ; The clock: input 1's edges while it sends them, else our own. The first edge after a
  ; second without one starts the sequence again from step 1, which then lasts until the
  ; next edge.
  kclock chnget "in1"
  kedge  trigger kclock, 1, 0
  ktime  timeinsts
  kown   metro 4
  klastedge init -10
  kperiod   init 0.25    ; the time from one step to the next
  kadvance  = 0
  krestart  = 0
  if kedge == 1 then
    if ktime - klastedge < 1 then
      kperiod = max(ktime - klastedge, 0.01)
    else
      kperiod  = 0.25
      krestart = 1
    endif
    klastedge = ktime
    kadvance  = 1
  elseif ktime - klastedge >= 1 then
    kperiod  = 0.25
    kadvance = kown
  endif

  kstep  init 5
  kstart init 0
  if kadvance == 1 then
    kstep  = (krestart == 1 ? 0 : (kstep + 1) % 6)
    kstart = ktime
  endif

  kon1, kpitch1 Step 1, (kstep == 0 ? 1 : 0)
  kon2, kpitch2 Step 2, (kstep == 1 ? 1 : 0)
  kon3, kpitch3 Step 3, (kstep == 2 ? 1 : 0)
  kon4, kpitch4 Step 4, (kstep == 3 ? 1 : 0)
  kon5, kpitch5 Step 5, (kstep == 4 ? 1 : 0)
  kon6, kpitch6 Step 6, (kstep == 5 ? 1 : 0)
  kOn[]    fillarray kon1, kon2, kon3, kon4, kon5, kon6
  kPitch[] fillarray kpitch1, kpitch2, kpitch3, kpitch4, kpitch5, kpitch6

  ; A gate for the first half of the step: half the time between the last two edges when
  ; clocked from outside, else an eighth of a second.
  kgate = (kOn[kstep] == 1 && ktime - kstart < kperiod / 2 ? 10 : 0)
  chnset kgate, "out1"
  chnset kPitch[kstep], "out2"
  chnset (kadvance == 1 && kstep == 0 ? 10 : 0), "out3"
  ; Row light n glows blue on the playing step.
  chnset (kstep == 0 ? 1 : 0), "l1b"
  chnset (kstep == 1 ? 1 : 0), "l2b"
  chnset (kstep == 2 ? 1 : 0), "l3b"
  chnset (kstep == 3 ? 1 : 0), "l4b"
  chnset (kstep == 4 ? 1 : 0), "l5b"
  chnset (kstep == 5 ? 1 : 0), "l6b"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
