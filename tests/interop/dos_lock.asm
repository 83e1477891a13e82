; DOSLOCK.COM: a DOS node's lock on the header block. Opens MAIL.HDR (read/write, deny none),
; asks INT 21h AX=5C00h for a lock on bytes 0-11, reads bytes 0-11 and writes them back, and
; writes the answers to RESULT.TXT as "CF=<carry> AX=<AX in hex> RD=<r> WR=<w>" (r, w: 0 when
; the read or the write passed with all 12 bytes, 1 when it failed, 2 when it was short). Then
; it keeps the file open, and the lock if it was granted,
; until GO.TXT begins with '1' (the test writes it; the file is read afresh each time, so the
; emulator's directory cache plays no part), and ends. Exit code 1 when a file cannot be opened.
        org 100h
        mov ax, 3D42h           ; open, read/write, deny none
        mov dx, header
        int 21h
        jc failed
        mov [handle], ax
        mov bx, ax
        mov ax, 5C00h           ; lock region: BX handle, CX:DX start, SI:DI length
        xor cx, cx
        xor dx, dx
        xor si, si
        mov di, 12
        int 21h
        jnc .answer
        mov byte [text+3], '1'
.answer:
        mov bx, ax              ; AX in four hex digits
        mov di, text+8
        mov cx, 4
.digit: rol bx, 4
        mov al, bl
        and al, 0Fh
        add al, '0'
        cmp al, '9'
        jbe .store
        add al, 'A' - '9' - 1
.store: mov [di], al
        inc di
        loop .digit
        mov ah, 3Fh             ; read bytes 0-11 (the file is at its start)
        mov bx, [handle]
        mov cx, 12
        mov dx, buffer
        int 21h
        mov di, text+16
        call passed
        mov ax, 4200h           ; back to the start
        mov bx, [handle]
        xor cx, cx
        xor dx, dx
        int 21h
        mov ah, 40h             ; write the same 12 bytes there
        mov bx, [handle]
        mov cx, 12
        mov dx, buffer
        int 21h
        mov di, text+21
        call passed
        mov ah, 3Ch             ; create RESULT.TXT
        xor cx, cx
        mov dx, result
        int 21h
        jc failed
        mov bx, ax
        mov ah, 40h
        mov cx, text_length
        mov dx, text
        int 21h
        mov ah, 3Eh
        int 21h
poll:   mov ax, 3D00h           ; GO.TXT, read only
        mov dx, go
        int 21h
        jc poll
        mov bx, ax
        mov ah, 3Fh
        mov cx, 1
        mov dx, flag
        int 21h
        mov ah, 3Eh
        int 21h
        cmp byte [flag], '1'
        jne poll
        mov ax, 4C00h
        int 21h
failed: mov ax, 4C01h
        int 21h

; A transfer's answer into [DI]: '0' all 12 bytes, '1' the call failed (CF), '2' it was short.
passed: jnc .count
        mov byte [di], '1'
        ret
.count: cmp ax, 12
        je .done
        mov byte [di], '2'
.done:  ret

header  db 'MAIL.HDR', 0
result  db 'RESULT.TXT', 0
go      db 'GO.TXT', 0
text    db 'CF=0 AX=0000 RD=0 WR=0', 13, 10
text_length equ $ - text
flag    db 0
handle  dw 0
buffer  times 12 db 0
