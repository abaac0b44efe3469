<CsoundSynthesizer>
; An ADSR envelope on a gate: attack while the gate rises, decay to the sustain level while it
; is held, release when it ends. Each stage is a straight line.
;   input 1    gate: high above 1 V (10 V gates as usual)
;   switch 1   hold for a gate from the panel
;   knob 1     attack time: 1 ms (0) to 2 s (1), 45 ms in the middle
;   knob 2     decay time, from the top to the sustain level: 1 ms to 2 s
;   knob 3     sustain level: 0 to 10 V
;   knob 4     release time, from the sustain level to 0 V: 1 ms to 2 s
;   output 1   the envelope, 0 to 10 V          output 2   the envelope upside down, 10 V to 0 V
;   output 3   a 10 V trigger when the envelope reaches the top
;   light n    green on the stage playing: 1 attack, 2 decay, 3 sustain, 4 release
; A new gate during the release starts the attack from where the envelope is.
<CsOptions>
</CsOptions>
<CsInstruments>
sr = 48000
ksmps = 16
nchnls = 1
0dbfs = 1

; What the panel calls the controls this script uses.
chnset "Gate", "in1.name"
chnset "Attack", "k1.name"
chnset "s", "k1.unit"
chn_k "k1", 1, 3, 0.045, 0.001, 2
chnset "Decay", "k2.name"
chnset "s", "k2.unit"
chn_k "k2", 1, 3, 0.045, 0.001, 2
chnset "Sustain", "k3.name"
chnset "V", "k3.unit"
chn_k "k3", 1, 2, 5, 0, 10
chnset "Release", "k4.name"
chnset "s", "k4.unit"
chn_k "k4", 1, 3, 0.045, 0.001, 2
chnset "Gate", "s1.name"
chnset "Envelope", "out1.name"
chnset "Inverted", "out2.name"
chnset "Attack end", "out3.name"

; A stage's time in seconds, from its knob: 1 ms to 2 s, evenly spread on a log scale.
opcode StageTime, k, S
  Sknob xin
  xout chnget:k(Sknob)
endop

instr 1
  ; What the display shows while the script runs.
  prints "ADSR: gate on in 1 or switch 1; knobs 1-4 attack, decay, sustain, release; out 1 0-10 V\n"
  kgatein  chnget "in1"
  kgate    = (kgatein > 1 || chnget:k("s1") > 0.5 ? 1 : 0)
  ksustain = limit(chnget:k("k3") / 10, 0, 1)
  kstep    = 1 / kr

  kenv   init 0
  kstage init 0          ; 0 resting, 1 attack, 2 decay, 3 sustain, 4 release
  kfrom  init 0          ; the level where the release started
  ktop   = 0
  if trigger(kgate, 0.5, 0) == 1 then
    kstage = 1
  elseif kgate == 0 && kstage != 0 && kstage != 4 then
    kstage = 4
    kfrom  = kenv
  endif
  if kstage == 1 then
    kenv += kstep / StageTime("k1")
    if kenv >= 1 then
      kenv   = 1
      kstage = 2
      ktop   = 1
    endif
  elseif kstage == 2 then
    kenv -= kstep * (1 - ksustain) / StageTime("k2")
    if kenv <= ksustain then
      kstage = 3
    endif
  elseif kstage == 3 then
    kenv = ksustain
  elseif kstage == 4 then
    ; From the level where the gate ended, down to 0 V in the release time.
    kenv -= kstep * max(kfrom, 0.001) / StageTime("k4")
    if kenv <= 0 then
      kenv   = 0
      kstage = 0
    endif
  endif

  aenv interp kenv
  chnset aenv * 10, "out1"
  chnset (1 - aenv) * 10, "out2"
  chnset ktop * 10, "out3"
  chnset (kstage == 1 ? 1 : 0), "l1g"
  chnset (kstage == 2 ? 1 : 0), "l2g"
  chnset (kstage == 3 ? 1 : 0), "l3g"
  chnset (kstage == 4 ? 1 : 0), "l4g"
  chnset kenv, "sl1g"
endin
</CsInstruments>
<CsScore>
i1 0 z
</CsScore>
</CsoundSynthesizer>
