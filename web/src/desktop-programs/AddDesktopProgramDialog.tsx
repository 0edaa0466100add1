// The "添加本机程序" dialog: the programs of the application menu as candidates (those the launcher lists
// already marked "已添加"), or a typed path, or the system's file dialog ("浏览…", which sends neither), with
// the name and category the program gets.
import { useEffect, useState } from 'preact/hooks';
import { errorCode } from '../bridge';
import { Button, Dialog, ProblemLine, TextField, type Problem } from '../ui';
import { addProgram, listCandidates, type DesktopCandidate, type ProgramChoice } from './api';
import { desktopProblem } from './messages';
import './desktop-programs.css';

export function AddDesktopProgramDialog({
  generation,
  defaultCategory = '本机程序',
  onAdded,
  onClose,
}: {
  generation: number;
  defaultCategory?: string;
  onAdded: (id: string) => void;
  onClose: () => void;
}) {
  const [candidates, setCandidates] = useState<DesktopCandidate[] | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [path, setPath] = useState('');
  const [name, setName] = useState('');
  const [category, setCategory] = useState(defaultCategory);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<Problem | null>(null);

  useEffect(() => {
    let current = true;
    listCandidates(generation).then(
      (list) => current && setCandidates(list),
      (error: unknown) => {
        if (!current) return;
        setCandidates([]);
        setProblem(desktopProblem(errorCode(error)));
      },
    );
    return () => {
      current = false;
    };
  }, [generation]);

  const pick = (candidate: DesktopCandidate) => {
    setChosen(candidate.id);
    setPath('');
    if (!name.trim()) setName(candidate.name);
  };
  const send = (choice: ProgramChoice) => {
    setBusy(true);
    setProblem(null);
    addProgram(generation, name, category, choice).then(
      (id) => {
        setBusy(false);
        // The file dialog closed without a file: nothing was added, the dialog stays.
        if (id !== null) onAdded(id);
      },
      (error: unknown) => {
        setBusy(false);
        setProblem(desktopProblem(errorCode(error)));
      },
    );
  };
  const typed = path.trim() !== '';
  const ready = name.trim() !== '' && category.trim() !== '' && !busy;
  return (
    <Dialog
      open
      title="添加本机程序"
      onCancel={onClose}
      actions={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button tone="primary" disabled={!ready || (!typed && chosen === null)} onClick={() => send(typed ? { path } : { candidateId: chosen! })}>
            添加
          </Button>
        </>
      }
    >
      <section class="desktop-candidates" aria-label="本机程序" aria-busy={candidates === null}>
        {candidates === null && (
          <p class="desktop-candidates-loading" role="status">
            正在查找本机程序…
          </p>
        )}
        {candidates !== null && candidates.length === 0 && !problem && <p class="desktop-candidates-empty">没有在应用菜单里找到程序，可以填写路径或浏览选择。</p>}
        {candidates !== null && candidates.length > 0 && (
          <ul class="desktop-candidate-list">
            {candidates.map((candidate) => (
              <li key={candidate.id}>
                <Button tone={chosen === candidate.id ? 'primary' : 'normal'} disabled={candidate.added} onClick={() => pick(candidate)}>
                  {candidate.name}
                  {candidate.added && <span class="desktop-candidate-added">已添加</span>}
                </Button>
              </li>
            ))}
          </ul>
        )}
      </section>
      <div class="desktop-path-row">
        <TextField
          label="程序路径"
          layout="above"
          value={path}
          placeholder="/usr/bin/程序"
          onInput={(value) => {
            setPath(value);
            if (value.trim()) setChosen(null);
          }}
        />
        <Button disabled={!ready} onClick={() => send({})}>
          浏览…
        </Button>
      </div>
      <TextField label="名称" layout="above" value={name} onInput={setName} maxLength={80} />
      <TextField label="分类" layout="above" value={category} onInput={setCategory} maxLength={60} />
      {busy && (
        <p class="desktop-busy" role="status">
          正在添加…
        </p>
      )}
      <ProblemLine problem={problem} />
    </Dialog>
  );
}
